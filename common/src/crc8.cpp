/*
 * Computes the 8-bit CRC nrsc5 through a 256-entry table built high bit first with feedback value
 * 0x31. It starts from 0xFF and applies no final XOR, so empty input returns 0xFF.
 */
#include <array>
#include <ruvo_common/crc8.hpp>

namespace ruvo_common::crc8 {
namespace {

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    std::uint8_t r = static_cast<std::uint8_t>(i);
    for (int b = 0; b < 8; ++b)
      r = static_cast<std::uint8_t>((r & 0x80) ? (r << 1) ^ 0x31 : r << 1);
    t[i] = r;
  }
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::uint8_t nrsc5(std::span<const std::uint8_t> data) {
  std::uint8_t r = 0xFF;
  for (std::uint8_t b : data) r = kTable[r ^ b];
  return r;
}

}  // namespace ruvo_common::crc8
