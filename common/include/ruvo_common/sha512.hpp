// SHA-512 (FIPS 180-4), through Nettle.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ruvo_common::sha512 {

using Digest = std::array<std::uint8_t, 64>;

Digest digest(std::span<const std::uint8_t> data);

}  // namespace ruvo_common::sha512
