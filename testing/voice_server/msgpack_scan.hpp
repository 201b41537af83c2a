// A small MessagePack reader and writer of the server's own, kept apart from the client's
// codecs on purpose: the server checks the client's bytes with it, so a misreading that the
// client's reader and writer share shows up as a disagreement instead of passing unnoticed.
//
// Reading works on slices: a value is located (its bytes), never copied into a tree, so the
// server can pass user data and messages on byte for byte.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk_test_server::mp {

using nlohmann::json;

// Where one complete value starting at `pos` ends: the offset after it; Incomplete when the
// bytes stop before its end; Invalid for the never-used marker 0xC1.
enum class ScanError { Incomplete, Invalid };
[[nodiscard]] std::expected<std::size_t, ScanError> value_end(std::string_view data,
                                                              std::size_t pos = 0);

// One complete value (its bytes), read with bounds checks. Every read gives nullopt when the
// value is not of the asked kind.
class Value {
 public:
  explicit Value(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes() const { return bytes_; }
  std::uint8_t marker() const { return bytes_.empty() ? 0xC1 : std::uint8_t(bytes_[0]); }

  bool is_nil() const { return marker() == 0xC0; }
  std::optional<bool> as_bool() const;
  // Any integer form; a negative value gives nullopt for as_uint.
  std::optional<std::uint64_t> as_uint() const;
  std::optional<std::int64_t> as_int() const;
  std::optional<std::string_view> as_str() const;
  std::optional<std::string_view> as_bin() const;
  // Entries of a map as (key, value); nullopt when this is no map or an entry is cut off.
  std::optional<std::vector<std::pair<Value, Value>>> as_map() const;
  std::optional<std::vector<Value>> as_array() const;
  // The entry whose key is the string `key` (first match).
  std::optional<Value> get(std::string_view key) const;

  // A JSON image for events and records: bins (and strings that are not UTF-8) as
  // {"$bin": hex}, extensions as {"$ext": type, "$bin": hex}, map keys that are not strings as
  // their JSON text. Nullopt when the bytes are not one well-formed value.
  std::optional<json> to_json() const;

 private:
  std::string_view bytes_;
};

// Appends values in the smallest forms.
class Writer {
 public:
  Writer& map(std::size_t entries);
  Writer& array(std::size_t elements);
  Writer& str(std::string_view s);
  Writer& bin(std::string_view b);
  Writer& uint(std::uint64_t v);
  Writer& sint(std::int64_t v);
  Writer& boolean(bool b);
  Writer& nil();
  Writer& f64(double v);
  Writer& raw(std::string_view bytes);  // an already encoded value
  // A JSON image back to MessagePack: {"$bin": hex} becomes a bin. Nullopt on bad hex.
  bool from_json(const json& j);
  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void head(std::uint8_t fix_base, std::size_t fix_max, std::uint8_t m16, std::uint8_t m32,
            std::size_t n);
  void be(std::uint64_t v, int bytes);
  std::string out_;
};

}  // namespace vesk_test_server::mp
