/*
 * Derives keys with PBKDF2-HMAC-SHA256: the master key from a password with a fixed salt, and
 * AES-GCM peer keys from the master key's bytes with a per-peer salt. Secret bytes live in a
 * shared Secret that wipes itself when destroyed, and master keys compare in constant time.
 */
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/pbkdf2.h>

#include <zef/crypto/master_key.hpp>
#include <zef/crypto/utils.hpp>

namespace zef::crypto {

MasterKey::Secret::~Secret() { utils::wipe(bytes); }

// Builds the keyed HMAC context itself so it can be wiped after PBKDF2 finishes.
void pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   unsigned iterations, std::span<std::uint8_t> out) {
  // Nettle's one-call helper keeps its keyed HMAC state on its stack without clearing it; the
  // generic form lets us own that state and wipe it.
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, password.size(), password.data());
  PBKDF2(&ctx, hmac_sha256_update, hmac_sha256_digest, SHA256_DIGEST_SIZE, iterations, salt.size(),
         salt.data(), out.size(), out.data());
  utils::wipe(&ctx, sizeof ctx);
}

MasterKey MasterKey::generate(std::span<const std::uint8_t> password) {
  // Shared so that copies of a MasterKey use one Secret, wiped when the last copy is gone.
  auto secret = std::make_shared<Secret>();
  const auto salt = std::span(reinterpret_cast<const std::uint8_t*>(kMasterKeySalt.data()),
                              kMasterKeySalt.size());
  pbkdf2_sha256(password, salt, kMasterKeyIterations, secret->bytes);
  return MasterKey(std::move(secret));
}

AesGcmKey MasterKey::derive_peer_key(const MasterKey& master, std::span<const std::uint8_t> salt) {
  std::array<std::uint8_t, kKeySize> key;
  pbkdf2_sha256(master.bytes(), salt, kPeerKeyIterations, key);
  AesGcmKey cipher(key);
  // The raw key bytes are wiped once the cipher has been built from them.
  utils::wipe(key);
  return cipher;
}

bool operator==(const MasterKey& a, const MasterKey& b) {
  // Identical storage is equal at once; otherwise memeql_sec compares all kKeySize bytes without
  // stopping at the first difference.
  return a.bytes_ == b.bytes_ ||
         memeql_sec(a.bytes_->bytes.data(), b.bytes_->bytes.data(), kKeySize);
}

}  // namespace zef::crypto
