// AesGcmKey: one AES-256-GCM key state (key schedule and GHASH table) with the nonce layout of
// the room encryption. The state is heap-held so keys move cheaply, and it is wiped when freed.
// Not locked: every key belongs to one cipher state that its owner uses under one mutex.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <zef/crypto/payload_kind.hpp>

struct gcm_aes256_ctx;

namespace zef::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// GCM's own limit on one message (2^36 - 32 bytes); Nettle does not check it.
inline constexpr std::uint64_t kMaxGcmPlaintext = (std::uint64_t{1} << 36) - 32;

using Nonce = std::array<std::uint8_t, kNonceSize>;

// Bytes 0-3 the counter little-endian, byte 5 the kind + 1, all others 0. On a little-endian
// host the first eight bytes are written as one word: the nonce is read as soon as it is made,
// and a read that spans several narrower writes waits until they have all retired.
constexpr Nonce make_nonce(std::uint32_t counter, PayloadKind kind) {
  const std::uint64_t low =
      std::uint64_t{counter} |
      (std::uint64_t{static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1)} << 40);
  Nonce n{};
  if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
    std::memcpy(n.data(), &low, sizeof low);
    return n;
  }
  for (std::size_t i = 0; i < sizeof low; ++i) n[i] = static_cast<std::uint8_t>(low >> (8 * i));
  return n;
}

class AesGcmKey {
 public:
  explicit AesGcmKey(std::span<const std::uint8_t, kKeySize> key);

  // Encrypts `plaintext` into `out` (as long; the same bytes or apart, not partly overlapping)
  // and writes the tag to `tag`; false (nothing written) when the plaintext is longer than GCM
  // allows.
  bool seal(const Nonce& nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plaintext, std::uint8_t* out,
            std::span<std::uint8_t, kTagSize> tag);
  // Decrypts `ciphertext` into `out` (at least as long; the same bytes or apart, not partly
  // overlapping) and checks `tag` in constant time.
  // On failure `out` is wiped: unauthenticated bytes never leave.
  bool open(const Nonce& nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, kTagSize> tag,
            std::uint8_t* out);

 private:
  struct Wipe {
    void operator()(gcm_aes256_ctx* ctx) const;
  };
  std::unique_ptr<gcm_aes256_ctx, Wipe> ctx_;
};

}  // namespace zef::crypto
