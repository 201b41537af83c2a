// CipherImpl: the cipher of one room. It joins the sending side (Encryption) and the receiving
// side (Decryption) under one master key, follows the room events that make peer keys
// obsolete, changes the password, and decides when the own key has been used enough to be
// replaced. It has no lock of its own: its user keeps it behind one mutex (CipherState).
//
// The fields are used directly for the encrypt and decrypt operations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <zef/crypto/decryption.hpp>
#include <zef/crypto/encryption.hpp>
#include <zef/crypto/error.hpp>
#include <zef/crypto/master_key.hpp>
#include <zef/crypto/room_callbacks.hpp>

namespace zef::crypto {

// Usage of one own key after which it is replaced (counted over all payload kinds).
inline constexpr std::uint64_t kRotationPackets = 1000000;
inline constexpr std::uint64_t kRotationBytes = std::uint64_t{1} << 31;

template <RoomCallbacks Callbacks>
class CipherImpl {
 public:
  // "failed to get randomized value" when the own key cannot be made.
  [[nodiscard]] static std::expected<CipherImpl, CryptoError> create(
      Callbacks callbacks, std::optional<MasterKey> master) {
    auto encryption = Encryption::create(master);
    if (!encryption) return std::unexpected(encryption.error());
    return CipherImpl(std::move(*encryption), std::move(callbacks), std::move(master));
  }

  // A new own key (also for the same password), peers re-judged, the own user data re-sent.
  // On failure ("failed to get randomized value") nothing changes and nothing is re-sent.
  [[nodiscard]] std::expected<void, CryptoError> change_master_key(
      std::optional<MasterKey> master) {
    if (auto r = encryption.change_master_key(master); !r) return r;
    decryption.change_master_key(master, callbacks);
    master_key = std::move(master);
    callbacks.resend_user_data();
    return {};
  }

  // A peer left the room: its key is forgotten.
  void peer_left(std::uint32_t peer_id) { decryption.peer_left(peer_id); }
  // The room was left (any status change): every peer key is forgotten.
  void room_left() { decryption.room_left(); }

  // Run after every operation that seals with the own key or opens a datagram: once the own
  // key has sealed kRotationPackets payloads or kRotationBytes bytes, asks (once) for the own
  // user data to be re-sent; the next outgoing user data then makes the new key.
  void check_key_rotation() {
    const OwnKey* own = encryption.own_key();
    if (own == nullptr || rotation_pending) return;
    if (own->total_packets() >= kRotationPackets || own->total_bytes() >= kRotationBytes) {
      rotation_pending = true;
      callbacks.resend_user_data();
    }
  }

  Encryption encryption;
  Decryption decryption;
  std::optional<MasterKey> master_key;
  Callbacks callbacks;
  bool rotation_pending = false;

 private:
  CipherImpl(Encryption e, Callbacks c, std::optional<MasterKey> master)
      : encryption(std::move(e)),
        decryption(master),
        master_key(std::move(master)),
        callbacks(std::move(c)) {}
};

}  // namespace zef::crypto
