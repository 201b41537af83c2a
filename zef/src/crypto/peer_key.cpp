/*
 * Turns a peer's keying material into a decryption key and uses it to recover the peer's user
 * data.
 */
#include <zef/crypto/payload_kind.hpp>
#include <zef/crypto/peer_key.hpp>

namespace zef::crypto::peer_key {

std::unique_ptr<DecryptionKey> KeyingMaterial::derive_peer_key(const MasterKey& master) const {
  return std::make_unique<DecryptionKey>(MasterKey::derive_peer_key(master, salt()));
}

std::expected<KeyingMaterial::Unpacked, CryptoError> KeyingMaterial::unpack(
    const std::optional<MasterKey>& master) const {
  if (!master) return std::unexpected(CryptoError::missing_master_key());
  Unpacked result{derive_peer_key(*master), {}};
  // Sized to everything after the payload offset, more than the plaintext needs, then cut to the
  // decrypted length.
  result.plaintext.resize(marked_user_data().size() - payload_offset());
  auto n = result.key->decrypt(marked_user_data(), payload_offset(), result.plaintext,
                               PayloadKind::UserData, /*check_replay=*/false);
  if (!n) return std::unexpected(n.error());
  result.plaintext.resize(*n);
  return result;
}

}  // namespace zef::crypto::peer_key
