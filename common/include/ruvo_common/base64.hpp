// Strict Base64 (RFC 4648): the standard alphabet with canonical padding (access keys, key ids)
// and the URL-safe alphabet without padding (token parts, public keys). Decoding accepts only
// the alphabet, padding exactly where the configuration says (none at all when unpadded), and
// no stray bits in the last symbol; white space is refused like any other byte.
#pragma once

#include <cstdint>
#include <expected>
#include <ruvo_common/error.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_common::base64 {

enum class DecodeErrorKind : std::uint8_t {
  InvalidSymbol,      // "Invalid symbol {byte}, offset {offset}."
  InvalidLength,      // "Invalid input length: {symbols}"
  InvalidLastSymbol,  // "Invalid last symbol {0x..} ('{c}') at offset {offset}, decoded as {0b..}."
  InvalidPadding,     // "Invalid padding"
};
using DecodeError = BasicError<DecodeErrorKind>;

struct Config {
  bool url_safe;  // "-" and "_" in place of "+" and "/"
  bool padded;    // writes "=" padding; reading requires it exactly (else refuses any)
};
inline constexpr Config kStandard{.url_safe = false, .padded = true};
inline constexpr Config kUrlSafeNoPad{.url_safe = true, .padded = false};

std::string encode(std::span<const std::uint8_t> data, Config config);
inline std::string encode(std::string_view data, Config config) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), config);
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text,
                                                                           Config config);

}  // namespace ruvo_common::base64
