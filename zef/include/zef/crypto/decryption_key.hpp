// DecryptionKey: a receiver's key for one sender and one salt, with one replay window per
// payload kind (32 slots for datagrams, 0 for user data and messages).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <zef/crypto/aead.hpp>
#include <zef/crypto/anti_replay.hpp>
#include <zef/crypto/error.hpp>
#include <zef/crypto/payload_kind.hpp>

namespace zef::crypto::decryption {

class DecryptionKey {
 public:
  explicit DecryptionKey(AesGcmKey cipher) : cipher_(std::move(cipher)) {}

  // Opens the envelope of `item` that starts at `offset` (counter, bin header, ciphertext and
  // tag, the bin ending exactly at the end of `item`); everything before the ciphertext is the
  // authenticated data. Writes the plaintext at the start of `out` (callers pass an area as
  // long as `item`) and returns its length. The replay window of `kind` is consulted, and
  // moved, only after the tag has verified and only with `check_replay`.
  //
  // Errors: "invalid format" (counter or bin header malformed, bin shorter than 16, bytes
  // after it), "data authentication failed", "data has been replayed, or is outside of the
  // replay window".
  [[nodiscard]] std::expected<std::size_t, CryptoError> decrypt(std::span<const std::uint8_t> item,
                                                                std::size_t offset,
                                                                std::span<std::uint8_t> out,
                                                                PayloadKind kind,
                                                                bool check_replay);

  // Where an opened payload lies within the item it was opened in.
  struct Opened {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  // The same, opened where the ciphertext lies in `item`: the plaintext starts where the
  // ciphertext did. A failed tag or a replay wipes those bytes.
  [[nodiscard]] std::expected<Opened, CryptoError> decrypt_in_place(std::span<std::uint8_t> item,
                                                                    std::size_t offset,
                                                                    PayloadKind kind,
                                                                    bool check_replay);

  const AntiReplay& window(PayloadKind kind) const { return windows_[index_of(kind)]; }

 private:
  struct Envelope {
    std::uint32_t counter = 0;
    std::size_t ciphertext = 0;  // offset in the item
    std::size_t plain_len = 0;
  };
  // Reads the counter and the bin header of the envelope at `offset`.
  static std::expected<Envelope, CryptoError> read_envelope(std::span<const std::uint8_t> item,
                                                            std::size_t offset);
  // Opens the envelope's ciphertext into `out` (or over itself) and checks the replay window.
  [[nodiscard]] std::expected<void, CryptoError> open(std::span<const std::uint8_t> item,
                                                      const Envelope& envelope, std::uint8_t* out,
                                                      PayloadKind kind, bool check_replay);

  AesGcmKey cipher_;
  std::array<AntiReplay, kPayloadKinds> windows_ = {AntiReplay(32), AntiReplay(0), AntiReplay(0)};
};

}  // namespace zef::crypto::decryption

namespace zef::crypto {
using decryption::DecryptionKey;
}
