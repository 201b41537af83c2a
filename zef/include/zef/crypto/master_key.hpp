// MasterKey: the 32 bytes every peer of a room derives from the room password, shared
// read-only by reference counting among the structures of one cipher and wiped when the last
// holder lets go. Sender keys are derived from it and a sender's salt.
//
//   auto master = MasterKey::generate(password);           // 600000 PBKDF2 rounds: ~0.1 s
//   AesGcmKey key = MasterKey::derive_peer_key(master, salt);  // 600 rounds
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <zef/crypto/aead.hpp>

namespace zef::crypto {

// The fixed PBKDF2 salt and the round counts every peer uses; changing any of them splits a
// room into peers that no longer understand each other.
inline constexpr std::string_view kMasterKeySalt = "plum_wagon_sketch_bays";
inline constexpr unsigned kMasterKeyIterations = 600000;
inline constexpr unsigned kPeerKeyIterations = 600;

class MasterKey {
 public:
  // PBKDF2-HMAC-SHA256 of the password (any length, empty included) with kMasterKeySalt and
  // kMasterKeyIterations rounds. Costs about a tenth of a second: derive once per password.
  static MasterKey generate(std::span<const std::uint8_t> password);
  static MasterKey generate(std::string_view password) {
    return generate(
        std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  }
  // PBKDF2-HMAC-SHA256 with the master key bytes as password and `salt` (any length) as salt,
  // kPeerKeyIterations rounds, used as AES-256 key.
  static AesGcmKey derive_peer_key(const MasterKey& master, std::span<const std::uint8_t> salt);

  std::span<const std::uint8_t, kKeySize> bytes() const { return bytes_->bytes; }

  friend bool operator==(const MasterKey& a, const MasterKey& b);

 private:
  struct Secret {
    std::array<std::uint8_t, kKeySize> bytes{};
    ~Secret();
  };
  explicit MasterKey(std::shared_ptr<const Secret> bytes) : bytes_(std::move(bytes)) {}

  std::shared_ptr<const Secret> bytes_;
};

// PBKDF2-HMAC-SHA256 into `out` (Nettle underneath), with the HMAC state wiped afterwards.
void pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   unsigned iterations, std::span<std::uint8_t> out);

}  // namespace zef::crypto
