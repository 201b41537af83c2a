// Test helpers: bytes from hex text ("81 A4 52 6F"), hex text from bytes.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_common::testing {

// Reads hex digits in pairs with the first digit as the high nibble. Any other character, such as
// a space, is skipped, and an unpaired final digit is dropped. For example, "81 A4" gives {0x81,
// 0xA4}.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    // A hi of -1 means no high digit is waiting for its partner.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Writes each byte as two uppercase hex digits separated by single spaces, the same form hex()
// reads.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

// "ab" -> its bytes, for building inputs next to hex().
inline std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Joins the byte vectors in the order given into one vector.
inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace ruvo_common::testing
