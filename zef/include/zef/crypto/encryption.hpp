// The sending side of the room encryption: the own key (OwnKey) seals one envelope at a time,
// and Encryption turns the own voice datagrams, user data and messages into their encrypted
// forms. Without a password there is no own key and everything passes through unchanged.
//
// Every form is written straight into the caller's output area (see envelope.hpp for the
// sizes); an output that is too small fails with "unexpected end of data".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <zef/crypto/aead.hpp>
#include <zef/crypto/envelope.hpp>
#include <zef/crypto/error.hpp>
#include <zef/crypto/master_key.hpp>
#include <zef/crypto/payload_kind.hpp>
#include <zef/crypto/utils.hpp>

namespace zef::crypto::encryption {

// The own sending key: a random salt (sent to the peers inside the own encrypted user data),
// the AES-256-GCM key derived from master key and salt, one counter per payload kind and the
// usage totals that decide key rotation.
class OwnKey {
 public:
  // A new salt from the operating system's random source ("failed to get randomized value"
  // when it fails), counters and totals 0.
  [[nodiscard]] static std::expected<OwnKey, CryptoError> create(const MasterKey& master);

  OwnKey(OwnKey&&) = default;
  OwnKey& operator=(OwnKey&&) = default;
  ~OwnKey() { utils::wipe(salt_); }

  // Appends one envelope (counter, bin header, ciphertext, tag) behind what `out` already
  // holds, which becomes part of the authenticated data. The kind's counter goes up by one
  // (the first payload of each kind has counter 1). Before a counter would reach 2^32 - 1 the
  // key refuses with KeyExhausted: counters are never reused, so a nonce never is either.
  [[nodiscard]] std::expected<void, CryptoError> encrypt(utils::Buffer& out,
                                                         std::span<const std::uint8_t> plaintext,
                                                         PayloadKind kind);

  std::span<const std::uint8_t, kSaltSize> salt() const { return salt_; }
  // The last counter used for `kind` (0 before the first).
  std::uint32_t counter(PayloadKind kind) const { return counters_[index_of(kind)]; }
  std::uint64_t total_packets() const { return total_packets_; }
  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  OwnKey(std::array<std::uint8_t, kSaltSize> salt, AesGcmKey cipher)
      : salt_(salt), cipher_(std::move(cipher)) {}
  friend struct TestPeer;  // tests: keys with a fixed salt and counters near their end

  std::array<std::uint8_t, kSaltSize> salt_;
  AesGcmKey cipher_;
  std::array<std::uint32_t, kPayloadKinds> counters_{};
  std::uint64_t total_packets_ = 0;
  std::uint64_t total_bytes_ = 0;
};

class Encryption {
 public:
  // With a key: a new own key ("failed to get randomized value" when the random source
  // fails). Without: no own key, everything passes through.
  [[nodiscard]] static std::expected<Encryption, CryptoError> create(
      const std::optional<MasterKey>& master);

  // A new own key from `master` (new salt, counters and totals 0), or none without a key. On
  // failure the previous own key stays.
  [[nodiscard]] std::expected<void, CryptoError> change_master_key(
      const std::optional<MasterKey>& master);

  // A datagram without its session prefix. With an own key: kinds 0 (media header only) and 2
  // (socket) come back unchanged; kind 1 (audio) and the unknown kinds 3-127 keep their kind
  // byte and header, and their content becomes {6: [0x5645534B, counter, bin]}; an empty
  // datagram, a kind byte of 128 or more, a header that cannot be read, or a kind-0 datagram
  // that is not exactly its media header (it would cross unsealed) is "invalid format".
  // The output area needs the input's length + kDatagramOverhead.
  [[nodiscard]] std::expected<std::size_t, CryptoError> encrypt_datagram(
      std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);
  // The same for a datagram whose header (kind byte on, `header_size` bytes, as the caller read
  // it) already lies at the front of `out`: only the content behind it, `content` (apart from
  // `out`), is written. Without an own key, and for kinds 0 and 2, the content is copied
  // behind the header; with one, kind 0 with any content is "invalid format". `out` needs
  // header_size + content's length + kDatagramOverhead.
  [[nodiscard]] std::expected<std::size_t, CryptoError> encrypt_datagram_content(
      std::size_t header_size, std::span<const std::uint8_t> content, std::span<std::uint8_t> out);
  // marker, [salt, counter, bin]; output area: input + kUserDataOverhead.
  [[nodiscard]] std::expected<std::size_t, CryptoError> encrypt_user_data(
      std::span<const std::uint8_t> user_data, std::span<std::uint8_t> out);
  // marker, [counter, bin]; output area: input + kMessageOverhead.
  [[nodiscard]] std::expected<std::size_t, CryptoError> encrypt_message(
      std::span<const std::uint8_t> message, std::span<std::uint8_t> out);

  const OwnKey* own_key() const { return own_key_ ? &*own_key_ : nullptr; }
  OwnKey* own_key() { return own_key_ ? &*own_key_ : nullptr; }

 private:
  friend struct TestPeer;
  std::optional<OwnKey> own_key_;
};

}  // namespace zef::crypto::encryption

namespace zef::crypto {
using encryption::Encryption;
using encryption::OwnKey;
}  // namespace zef::crypto
