// Shared helpers of the encryption tests: master keys derived once per password (each costs
// 600000 PBKDF2 rounds), own keys with a fixed salt or a counter near its end, recording room
// callbacks, and hex conversion.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zef/crypto/encryption.hpp>
#include <zef/crypto/error.hpp>
#include <zef/crypto/master_key.hpp>

namespace zef::crypto::encryption {

// Writes members of OwnKey and Encryption directly, so tests can set up states a normal run
// reaches only after many calls, such as a counter of 70000.
struct TestPeer {
  static OwnKey own_key_with_salt(const MasterKey& master,
                                  const std::array<std::uint8_t, kSaltSize>& salt) {
    // The key depends only on master and salt, so a decryption side given the same pair derives a
    // matching key.
    return OwnKey(salt, MasterKey::derive_peer_key(master, salt));
  }
  static void set_counter(OwnKey& key, PayloadKind kind, std::uint32_t value) {
    // One counter per payload kind, chosen through index_of.
    key.counters_[index_of(kind)] = value;
  }
  // emplace replaces any own key already there.
  static void set_own_key(Encryption& e, OwnKey key) { e.own_key_.emplace(std::move(key)); }
};

}  // namespace zef::crypto::encryption

namespace zef::crypto::testing {

// References stay valid across later calls, since std::map never moves its entries when others are
// inserted.
inline const MasterKey& master_for(const std::string& password) {
  static std::map<std::string, MasterKey> keys;
  auto it = keys.find(password);
  if (it == keys.end()) it = keys.emplace(password, MasterKey::generate(password)).first;
  return it->second;
}

// Bytes 0, 1, 2, ... so sealing and opening sides in different tests derive the same key.
inline std::array<std::uint8_t, kSaltSize> counting_salt() {
  std::array<std::uint8_t, kSaltSize> salt;
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  return salt;
}

// Each int keeps only its low 8 bits, e.g. 0x1FF becomes 0xFF.
inline std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Reads two digits per byte, e.g. "4f01" gives {0x4F, 0x01}. A lone last digit is ignored, and a
// non-hex pair makes std::stoi throw.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Lowercase, two digits per byte, e.g. {0x0A, 0xFF} gives "0aff".
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Room callbacks that record what the cipher asked for.
struct Recorded {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> user_data;
  int resends = 0;
};
// Holds only a pointer, so every copy handed to the cipher writes into the same Recorded, which
// must outlive them.
struct RecordingCallbacks {
  Recorded* record;
  [[nodiscard]] std::expected<void, CryptoError> set_user_data(std::uint32_t peer,
                                                               std::span<const std::uint8_t> data) {
    // Always succeeds, so the cipher never sees an update fail.
    record->user_data.emplace_back(peer, std::vector<std::uint8_t>(data.begin(), data.end()));
    return {};
  }
  void resend_user_data() { ++record->resends; }
};

}  // namespace zef::crypto::testing
