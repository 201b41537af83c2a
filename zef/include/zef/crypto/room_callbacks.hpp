// RoomCallbacks: the cipher's only way back into its room. Both operations are called while
// the cipher's lock is held, so they must only hand work over (push an event text, queue a
// request) and never call back into the cipher.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <zef/crypto/error.hpp>

namespace zef::crypto {

template <class T>
concept RoomCallbacks = requires(T& callbacks, std::uint32_t peer_id,
                                 std::span<const std::uint8_t> user_data) {
  // A peer's user data became readable (after a password change); the result is ignored.
  { callbacks.set_user_data(peer_id, user_data) } -> std::same_as<std::expected<void, CryptoError>>;
  // Asks the room to send the own user data again (through the filter, so re-encrypted).
  { callbacks.resend_user_data() } -> std::same_as<void>;
};

}  // namespace zef::crypto
