// CRC-8/NRSC-5: polynomial 0x31, initial value 0xFF, no reflection, no final XOR; the check
// value of "123456789" is 0xF7. Guards the random bytes of an access key.
#pragma once

#include <cstdint>
#include <span>

namespace ruvo_common::crc8 {

std::uint8_t nrsc5(std::span<const std::uint8_t> data);

}  // namespace ruvo_common::crc8
