// The fixed-width integer forms: uint 8/16/32/64 (markers 0xCC-0xCF) and int 8/16/32/64
// (0xD0-0xD3), a marker followed by the value in big-endian. The fixints carry their value in
// the marker and are not among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ruvo_common::msgpack {

struct IntForm {
  std::size_t width = 0;  // value bytes after the marker: 1, 2, 4 or 8
  bool is_signed = false;
};

// The form `marker` starts, or nothing when it starts no fixed-width integer.
constexpr std::optional<IntForm> int_form(std::uint8_t marker) {
  if (marker < 0xCC || marker > 0xD3) return std::nullopt;
  const unsigned index = marker - 0xCCu;  // uint8, 16, 32, 64, then int8, 16, 32, 64
  return IntForm{std::size_t{1} << (index & 3u), index >= 4};
}

}  // namespace ruvo_common::msgpack
