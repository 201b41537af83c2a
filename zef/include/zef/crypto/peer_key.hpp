// What a receiver keeps per sender: the sender's last marked user data (KeyingMaterial, from
// which its key can be derived again under another password) and the peer's state (PeerKey).
#pragma once

#include <algorithm>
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
  // The same user data, not merely equal bytes: copies share their bytes.
  bool same_as(const KeyingMaterial& other) const {
    return marked_user_data().data() == other.marked_user_data().data() &&
           marked_user_data().size() == other.marked_user_data().size();
  }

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

// A receiver's peers by id, in two vectors kept in the order of the ids. Every received
// datagram looks its sender up: a binary search over ids that lie together costs a few
// compares, where a hash table divides and follows a pointer. Rooms hold up to a few hundred
// peers, so an insertion's move of the later entries stays small. A reference to an entry
// holds until the next insertion or erasure.
class PeerKeys {
 public:
  PeerKey* find(std::uint32_t id) {
    const std::size_t i = index_of(id);
    return i < ids_.size() && ids_[i] == id ? &keys_[i] : nullptr;
  }
  const PeerKey* find(std::uint32_t id) const { return const_cast<PeerKeys*>(this)->find(id); }
  // The entry of `id`, made Unencrypted when there was none.
  PeerKey& find_or_add(std::uint32_t id) {
    const std::size_t i = index_of(id);
    if (i == ids_.size() || ids_[i] != id) {
      ids_.insert(ids_.begin() + static_cast<std::ptrdiff_t>(i), id);
      keys_.emplace(keys_.begin() + static_cast<std::ptrdiff_t>(i), Unencrypted{});
    }
    return keys_[i];
  }
  void erase(std::uint32_t id) {
    const std::size_t i = index_of(id);
    if (i == ids_.size() || ids_[i] != id) return;
    ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(i));
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  void clear() {
    ids_.clear();
    keys_.clear();
  }
  // Calls f(id, entry) for every peer, in the order of the ids.
  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < ids_.size(); ++i) f(ids_[i], keys_[i]);
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < ids_.size(); ++i) f(ids_[i], keys_[i]);
  }

 private:
  std::size_t index_of(std::uint32_t id) const {
    return static_cast<std::size_t>(std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin());
  }
  std::vector<std::uint32_t> ids_;
  std::vector<PeerKey> keys_;
};

}  // namespace zef::crypto::peer_key

namespace zef::crypto {
using peer_key::KeyingMaterial;
using peer_key::PeerKey;
using peer_key::PeerKeys;
}  // namespace zef::crypto
