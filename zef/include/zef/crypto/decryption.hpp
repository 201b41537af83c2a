// The receiving side of the room encryption: one PeerKey per remote peer, learnt from the salt
// in that peer's encrypted user data; opens the peers' datagrams, messages and user data,
// rejects what does not fit the room's password setting, and reports each peer's status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>
#include <zef/crypto/error.hpp>
#include <zef/crypto/master_key.hpp>
#include <zef/crypto/peer_key.hpp>
#include <zef/crypto/room_callbacks.hpp>

namespace zef::crypto::decryption {

// The values of VeskCryptoPeerStatus.
enum class PeerStatus : std::int8_t {
  PasswordMismatch = -1,  // marked user data that does not open, or plain while we encrypt
  Unknown = 0,            // no user data from the peer yet
  Unencrypted = 1,        // plain user data, and we have no password either
  Encrypted = 2,          // the peer's user data opened under our password
};

// A peer's stored user data, as a password change finds it.
struct PeerMaterial {
  std::uint32_t peer_id;
  KeyingMaterial material;
};
// The same, opened under the new password ahead of the change, with the peer's key derived:
// the slow part of a change, done while no lock is held.
struct PreparedPeer {
  std::uint32_t peer_id;
  KeyingMaterial material;
  std::expected<KeyingMaterial::Unpacked, CryptoError> unpacked;
};

class Decryption {
 public:
  explicit Decryption(std::optional<MasterKey> master) : master_key_(std::move(master)) {}

  // Every operation writes into `out`, which must be at least as long as its input, and
  // returns the length written. Errors leave `out` unused (see the error texts in error.hpp).

  // Judges the peer by this user data (see PeerStatus) and returns its plaintext.
  [[nodiscard]] std::expected<std::size_t, CryptoError> decrypt_user_data(
      std::uint32_t peer_id, std::span<const std::uint8_t> data, std::span<std::uint8_t> out);
  // Messages of peer 0 (the server) pass unchanged; plain messages only from a peer whose
  // user data was plain.
  [[nodiscard]] std::expected<std::size_t, CryptoError> decrypt_message(
      std::uint32_t peer_id, std::span<const std::uint8_t> data, std::span<std::uint8_t> out);
  // A datagram without its session prefix; kinds 0 and 2 pass unchanged.
  [[nodiscard]] std::expected<std::size_t, CryptoError> decrypt_datagram(
      std::uint32_t peer_id, std::span<const std::uint8_t> data, std::span<std::uint8_t> out);
  // The same, opened where it lies in `data`: the opened datagram (header and plaintext) is
  // the part of `data` this returns; the bytes around it are left over. Unchanged kinds and
  // plain datagrams in a room without a password are the whole of `data`.
  [[nodiscard]] std::expected<DecryptionKey::Opened, CryptoError> decrypt_datagram_in_place(
      std::uint32_t peer_id, std::span<std::uint8_t> data);

  PeerStatus get_peer_status(std::uint32_t peer_id) const;
  void peer_left(std::uint32_t peer_id) { peers_.erase(peer_id); }
  void room_left() { peers_.clear(); }

  // Re-judges every peer under a new password (nothing happens when the key is unchanged):
  // encrypted peers become invalid, and invalid peers whose stored user data opens now become
  // encrypted and hand that plaintext to `callbacks.set_user_data`. `prepared` holds what
  // prepare_peers opened ahead; a peer whose stored user data is not among it is opened here.
  template <RoomCallbacks Callbacks>
  void change_master_key(std::optional<MasterKey> master, Callbacks& callbacks,
                         std::vector<PreparedPeer> prepared = {}) {
    change_master_key_with(
        std::move(master),
        [&callbacks](std::uint32_t peer, std::span<const std::uint8_t> data) {
          (void)callbacks.set_user_data(peer, data);
        },
        prepared);
  }

  // The stored user data a change to `master` would try to open (that of the invalid peers),
  // in the order of the ids; none when `master` is the key in force. The bytes are shared, not
  // copied.
  std::vector<PeerMaterial> materials_for(const std::optional<MasterKey>& master) const;
  // Opens each under `master`: one key derivation per peer. Touches no state.
  static std::vector<PreparedPeer> prepare_peers(std::vector<PeerMaterial> materials,
                                                 const std::optional<MasterKey>& master);

  const std::optional<MasterKey>& master_key() const { return master_key_; }

 private:
  using UserDataSink = std::function<void(std::uint32_t, std::span<const std::uint8_t>)>;
  // Where a datagram's sealed part starts and whose key opens it; no key when the datagram
  // passes unchanged (kinds 0 and 2, or plain in a room without a password).
  struct DatagramEnvelope {
    std::size_t header_end = 0;
    std::size_t envelope = 0;
    DecryptionKey* key = nullptr;
  };
  std::expected<DatagramEnvelope, CryptoError> find_datagram_envelope(
      std::uint32_t peer_id, std::span<const std::uint8_t> data);
  void change_master_key_with(std::optional<MasterKey> master, const UserDataSink& sink,
                              std::vector<PreparedPeer>& prepared);
  bool unchanged(const std::optional<MasterKey>& master) const {
    return master_key_.has_value() == master.has_value() && (!master || *master_key_ == *master);
  }

  PeerKeys peers_;
  std::optional<MasterKey> master_key_;
};

}  // namespace zef::crypto::decryption

namespace zef::crypto {
using decryption::Decryption;
using decryption::PeerStatus;
}  // namespace zef::crypto
