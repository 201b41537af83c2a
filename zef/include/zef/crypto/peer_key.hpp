// What a receiver keeps per sender: the sender's last marked user data (KeyingMaterial, from
// which its key can be derived again under another password) and the peer's state (PeerKey).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>
#include <zef/crypto/decryption_key.hpp>
#include <zef/crypto/error.hpp>
#include <zef/crypto/master_key.hpp>
#include <zef/crypto/utils.hpp>

namespace zef::crypto::peer_key {

class KeyingMaterial {
 public:
  // `marked_user_data` is the whole user data as received (marker first); the salt is
  // [salt_offset, salt_offset + salt_size) and the envelope starts right behind it.
  KeyingMaterial(utils::SecretBytes marked_user_data, std::size_t salt_offset,
                 std::size_t salt_size)
      : marked_user_data_(std::move(marked_user_data)),
        salt_offset_(salt_offset),
        salt_size_(salt_size) {}

  std::span<const std::uint8_t> marked_user_data() const { return marked_user_data_.span(); }
  std::span<const std::uint8_t> salt() const {
    return marked_user_data().subspan(salt_offset_, salt_size_);
  }
  std::size_t payload_offset() const { return salt_offset_ + salt_size_; }

  // The sender's key under `master`, with fresh replay windows.
  std::unique_ptr<DecryptionKey> derive_peer_key(const MasterKey& master) const;

  struct Unpacked {
    std::unique_ptr<DecryptionKey> key;
    std::vector<std::uint8_t> plaintext;
  };
  // Opens the stored user data under `master` without recording its counter, so the same
  // user data arriving later is still accepted once. "missing master key to decrypt data"
  // without a key, else the opening error.
  [[nodiscard]] std::expected<Unpacked, CryptoError> unpack(
      const std::optional<MasterKey>& master) const;

 private:
  utils::SecretBytes marked_user_data_;
  std::size_t salt_offset_;
  std::size_t salt_size_;
};

// A peer's state, judged by its last user data.
struct Unencrypted {};
struct Encrypted {
  std::unique_ptr<DecryptionKey> key;
  KeyingMaterial material;
};
struct Invalid {
  KeyingMaterial material;  // kept so that a later password can open it
};
using PeerKey = std::variant<Unencrypted, Encrypted, Invalid>;

}  // namespace zef::crypto::peer_key

namespace zef::crypto {
using peer_key::KeyingMaterial;
using peer_key::PeerKey;
}  // namespace zef::crypto
