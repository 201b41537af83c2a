/*
 * Seals and opens data with AES-256-GCM through Nettle. The key schedule lives in a heap context
 * that is wiped before it is freed. Each call sets the nonce, feeds the associated data, processes
 * the payload and produces the tag on that one context. The context is reused between calls, so
 * calls on one key must not overlap.
 */
#include <nettle/gcm.h>
#include <nettle/memops.h>

#include <zef/crypto/aead.hpp>
#include <zef/crypto/utils.hpp>

namespace zef::crypto {

// Overwrites the key schedule before the memory is released.
void AesGcmKey::Wipe::operator()(gcm_aes256_ctx* ctx) const {
  utils::wipe(ctx, sizeof *ctx);
  delete ctx;
}

AesGcmKey::AesGcmKey(std::span<const std::uint8_t, kKeySize> key) : ctx_(new gcm_aes256_ctx) {
  gcm_aes256_set_key(ctx_.get(), key.data());
}

bool AesGcmKey::seal(const Nonce& nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> plaintext, std::uint8_t* out,
                     std::span<std::uint8_t, kTagSize> tag) {
  // Over-long input is refused with false before anything is written to out or tag.
  if (plaintext.size() > kMaxGcmPlaintext) return false;
  gcm_aes256_set_iv(ctx_.get(), nonce.size(), nonce.data());
  gcm_aes256_update(ctx_.get(), aad.size(), aad.data());
  gcm_aes256_encrypt(ctx_.get(), plaintext.size(), out, plaintext.data());
  gcm_aes256_digest(ctx_.get(), tag.size(), tag.data());
  return true;
}

bool AesGcmKey::open(const Nonce& nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> ciphertext,
                     std::span<const std::uint8_t, kTagSize> tag, std::uint8_t* out) {
  if (ciphertext.size() > kMaxGcmPlaintext) return false;
  gcm_aes256_set_iv(ctx_.get(), nonce.size(), nonce.data());
  gcm_aes256_update(ctx_.get(), aad.size(), aad.data());
  // Decryption writes plaintext into out before the tag has been checked.
  gcm_aes256_decrypt(ctx_.get(), ciphertext.size(), out, ciphertext.data());
  std::uint8_t computed[kTagSize];
  gcm_aes256_digest(ctx_.get(), sizeof computed, computed);
  // memeql_sec compares the tags in constant time.
  if (memeql_sec(computed, tag.data(), kTagSize)) return true;
  // On a tag mismatch, the plaintext already written to out is wiped before false is returned.
  utils::wipe(out, ciphertext.size());
  return false;
}

}  // namespace zef::crypto
