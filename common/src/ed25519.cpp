/*
 * Wraps Nettle's Ed25519-SHA512. A key pair keeps its seed and the public key derived from it at
 * construction, and signs with both. verify checks a signature against a public key only after its
 * length is checked.
 */
#include <nettle/eddsa.h>
#include <string.h>

#include <ruvo_common/ed25519.hpp>

namespace ruvo_common::ed25519 {

KeyPair KeyPair::from_seed(std::span<const std::uint8_t, kSeedSize> seed) {
  KeyPair pair;
  std::copy(seed.begin(), seed.end(), pair.seed_.begin());
  ed25519_sha512_public_key(pair.public_.data(), pair.seed_.data());
  return pair;
}

// explicit_bzero is used so that clearing the seed of an object that is about to die cannot be
// optimised away.
KeyPair::~KeyPair() { explicit_bzero(seed_.data(), seed_.size()); }

Signature KeyPair::sign(std::span<const std::uint8_t> message) const {
  Signature sig;
  ed25519_sha512_sign(public_.data(), seed_.data(), message.size(), message.data(), sig.data());
  return sig;
}

bool verify(const PublicKey& key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  if (signature.size() != kSignatureSize) return false;  // Nettle reads 64 bytes regardless
  return ed25519_sha512_verify(key.data(), message.size(), message.data(), signature.data()) == 1;
}

}  // namespace ruvo_common::ed25519
