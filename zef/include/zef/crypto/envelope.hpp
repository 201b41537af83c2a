// The fixed bytes and size bounds of the three protected forms (datagram extension, user
// data, message) that every receiver reads back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <zef/crypto/aead.hpp>

namespace zef::crypto {

// "VESK" 0x01 "Zal": begins every encrypted user data and every encrypted message.
inline constexpr std::array<std::uint8_t, 8> kEnvelopeMarker = {0x56, 0x45, 0x53, 0x4B,
                                                                0x01, 0x5A, 0x61, 0x6C};
// The magic of the datagram extension {6: [0x5645534B, counter, bin]}.
inline constexpr std::uint32_t kDatagramMagic = 0x5645534B;
inline constexpr std::uint8_t kDatagramExtensionKey = 6;
inline constexpr std::size_t kSaltSize = 32;

// Output areas: an encrypted form of an input of N bytes needs at most N + these bytes.
inline constexpr std::size_t kDatagramOverhead = 34;
inline constexpr std::size_t kUserDataOverhead = 72;  // kUserDataGrowth used; callers allocate 72
inline constexpr std::size_t kMessageOverhead = 35;

// The most encrypted user data and an encrypted message are longer than their plain bytes:
// the marker, the array header (for user data also the salt as a bin8), the counter as a
// uint32 (5 bytes), the sealed part's bin32 header (5 bytes) and the tag. Without an own key
// the bytes pass unchanged.
inline constexpr std::size_t kUserDataGrowth =
    kEnvelopeMarker.size() + 1 + 2 + kSaltSize + 5 + 5 + kTagSize;
inline constexpr std::size_t kMessageGrowth = kEnvelopeMarker.size() + 1 + 5 + 5 + kTagSize;
static_assert(kUserDataGrowth <= kUserDataOverhead && kMessageGrowth == kMessageOverhead);

}  // namespace zef::crypto
