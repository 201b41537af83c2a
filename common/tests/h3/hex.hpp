// Test helper: byte strings written as hex ("00 05 68 65"; spaces ignored).
#pragma once

#include <cstdint>
#include <ruvo_common/bytes.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_common::h3::test {

// Reads two digits per byte, high nibble first. Upper and lower case digits are both accepted, and
// spaces may appear anywhere, even between the two digits of a byte.
inline std::vector<std::uint8_t> hexv(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) throw std::invalid_argument("bad hex");
    // A high value of -1 means no digit is pending; otherwise it holds the first nibble of the
    // byte being built.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // A digit still pending at the end means the input had an odd number of digits.
  if (high >= 0) throw std::invalid_argument("odd hex");
  return out;
}

inline Bytes hexb(std::string_view text) { return Bytes::from_vector(hexv(text)); }

// Takes a by value and appends b to it, so the caller's a is left unchanged.
inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a,
                                        const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bytes are taken as the raw chars of s, with no escaping.
inline std::vector<std::uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace ruvo_common::h3::test
