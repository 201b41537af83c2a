// Ed25519 (RFC 8032) signing and verification, through Nettle. A KeyPair keeps its 32-byte
// private seed only in memory it wipes when freed, and offers no way to print it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ruvo_common::ed25519 {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

class KeyPair {
 public:
  // The pair RFC 8032 derives from the seed (private scalar and prefix are derived again from
  // the seed on each signature).
  static KeyPair from_seed(std::span<const std::uint8_t, kSeedSize> seed);

  KeyPair(const KeyPair& other) = default;
  KeyPair& operator=(const KeyPair& other) = default;
  ~KeyPair();

  const PublicKey& public_key() const { return public_; }
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  KeyPair() = default;
  std::array<std::uint8_t, kSeedSize> seed_{};
  PublicKey public_{};
};

// Whether `signature` is a valid signature of `message` under `key`. A signature that is not
// exactly 64 bytes is refused before anything reads it.
bool verify(const PublicKey& key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

}  // namespace ruvo_common::ed25519
