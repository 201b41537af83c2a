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
#include <vector>
#include <zef/crypto/decryption.hpp>
#include <zef/crypto/encryption.hpp>
#include <zef/crypto/error.hpp>
#include <zef/crypto/master_key.hpp>
#include <zef/crypto/room_callbacks.hpp>

namespace zef::crypto {

// Usage of one own key after which it is replaced (counted over all payload kinds).
inline constexpr std::uint64_t kRotationPackets = 1000000;
inline constexpr std::uint64_t kRotationBytes = std::uint64_t{1} << 31;

// A password change whose keys were derived ahead, with no lock held (derive_change): the
// new own key, and each peer's key that the new password opens. Putting it in force
// (apply_change) then only swaps keys, so that the senders and the connection's thread wait
// for the cipher's lock no longer than that, however many peers the room has.
struct PasswordChange {
  std::optional<MasterKey> master;
  Encryption encryption;
  std::vector<decryption::PreparedPeer> peers;
};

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
  // Derives every key with the caller's lock held; derive_change and apply_change split it.
  [[nodiscard]] std::expected<void, CryptoError> change_master_key(
      std::optional<MasterKey> master) {
    auto change = derive_change(master, materials_for_change(master));
    if (!change) return std::unexpected(change.error());
    apply_change(std::move(*change));
    return {};
  }

  // With the cipher's lock: what a change to `master` needs of the current state (the stored
  // user data of the peers it may open; shared, not copied).
  std::vector<decryption::PeerMaterial> materials_for_change(
      const std::optional<MasterKey>& master) const {
    return decryption.materials_for(master);
  }
  // Without a lock: the keys of a change to `master`, the peers' from `materials`. "failed to
  // get randomized value" when the own key cannot be made.
  [[nodiscard]] static std::expected<PasswordChange, CryptoError> derive_change(
      std::optional<MasterKey> master, std::vector<decryption::PeerMaterial> materials) {
    auto own = Encryption::create(master);
    if (!own) return std::unexpected(own.error());
    auto peers = Decryption::prepare_peers(std::move(materials), master);
    return PasswordChange{std::move(master), std::move(*own), std::move(peers)};
  }
  // With the cipher's lock: puts a derived change in force, as change_master_key does. A peer
  // whose user data came after its materials were taken is opened here.
  void apply_change(PasswordChange change) {
    encryption = std::move(change.encryption);
    decryption.change_master_key(change.master, callbacks, std::move(change.peers));
    master_key = std::move(change.master);
    callbacks.resend_user_data();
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
