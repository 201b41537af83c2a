// The JSON reader: one JSON value (RFC 8259) from a text, with white space (space, tab, line
// feed, carriage return) allowed around it and nothing else after it. Strict: no comments, no
// trailing commas, no leading zeros, strings must be valid UTF-8 without raw control
// characters, \u escapes must pair surrogates. Arrays and objects may nest 127 levels deep.
// Integers beyond the 64-bit range are read as floats; a float beyond the double range fails.
#pragma once

#include <cstdint>
#include <expected>
#include <ruvo_common/json/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <span>
#include <string_view>

namespace ruvo_common::json {

inline constexpr int kMaxDepth = 127;

[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);
[[nodiscard]] inline std::expected<Value, Error> parse(std::span<const std::uint8_t> bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Gives a record error found in the value parsed from `text` its position: the end of the value
// or key its path leads to. `text` must be the text the value was parsed from.
void locate(Error& error, std::string_view text);

// Reads a record from a text: parses it, then runs `read` (a function from `const Value&` to
// std::expected<T, Error>) on the value; a record error is given the position in the text of
// the value or key it is about.
template <class Read>
[[nodiscard]] auto read_from_text(std::string_view text, Read&& read)
    -> decltype(read(std::declval<const Value&>())) {
  auto value = parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto result = read(*value);
  if (!result) {
    Error e = std::move(result.error());
    locate(e, text);
    return std::unexpected(std::move(e));
  }
  return result;
}

}  // namespace ruvo_common::json
