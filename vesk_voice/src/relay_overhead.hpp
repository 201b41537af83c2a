// The bytes a room's RPC filter may add to the user data and messages that the server relays
// to the other members, for the send-side check of their size (relay_bound.hpp).
#pragma once

#include <cstddef>
#include <ruvo_client_lib/room/relay_bound.hpp>
#include <zef/crypto/aead.hpp>
#include <zef/crypto/envelope.hpp>

namespace vesk_voice::relay {

// The cipher's envelope at its largest: the marker, the array header (and for user data the
// salt as a bin8), the counter as a uint32 (5 bytes), the sealed part's bin32 header and the
// tag. A key that is not set yet passes the bytes unchanged, which is smaller.
inline constexpr std::size_t kSealedUserData = zef::crypto::kEnvelopeMarker.size() + 1 + 2 +
                                               zef::crypto::kSaltSize + 5 + 5 +
                                               zef::crypto::kTagSize;
inline constexpr std::size_t kSealedMessage =
    zef::crypto::kEnvelopeMarker.size() + 1 + 5 + 5 + zef::crypto::kTagSize;
static_assert(kSealedUserData <= zef::crypto::kUserDataOverhead);
static_assert(kSealedMessage == zef::crypto::kMessageOverhead);

inline ruvo_client_lib::room::FilterOverhead filter_overhead(bool with_cipher) {
  if (!with_cipher) return {};
  return {kSealedUserData, kSealedMessage};
}

}  // namespace vesk_voice::relay
