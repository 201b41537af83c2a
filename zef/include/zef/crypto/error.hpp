// CryptoError: the one error of the room encryption. Each case has a fixed text that peers and
// callers may match on, misspellings included ("unecrypted"), so the texts must not change.
#pragma once

#include <cstdint>
#include <ruvo_common/io_error.hpp>
#include <string>
#include <string_view>

namespace ruvo_common::json {
class Error;
}

namespace zef::crypto::error {

enum class CryptoErrorKind : std::uint8_t {
  InvalidFormat,                   // "invalid format"
  UnexpectedEndOfData,             // "unexpected end of data"
  ApiFailed,                       // "vesk api failed with {}" (the code); nothing produces it
  NoRandomValue,                   // "failed to get randomized value"
  AuthenticationFailed,            // "data authentication failed"
  Replayed,                        // "data has been replayed, or is outside of the replay window"
  UnencryptedDataInEncryptedRoom,  // "received unecrypted data in an encrypted room"
  EncryptedDataInUnencryptedRoom,  // "received encrypted data in an unencrypted room"
  MissingMasterKey,                // "missing master key to decrypt data"
  MissingPeerKey,                  // "missing peer key to decrypt data"
  // A counter of the own key has reached its last value: sealing again would reuse a GCM
  // nonce, so nothing more is sealed until the key is replaced (rotation or password change).
  KeyExhausted,  // "sending key exhausted, waiting for a new key"
};

class CryptoError {
 public:
  constexpr CryptoError(CryptoErrorKind kind, std::int32_t code = 0) : kind_(kind), code_(code) {}

  static constexpr CryptoError invalid_format() { return {CryptoErrorKind::InvalidFormat}; }
  static constexpr CryptoError unexpected_end_of_data() {
    return {CryptoErrorKind::UnexpectedEndOfData};
  }
  static constexpr CryptoError api_failed(std::int32_t code) {
    return {CryptoErrorKind::ApiFailed, code};
  }
  static constexpr CryptoError no_random_value() { return {CryptoErrorKind::NoRandomValue}; }
  static constexpr CryptoError authentication_failed() {
    return {CryptoErrorKind::AuthenticationFailed};
  }
  static constexpr CryptoError replayed() { return {CryptoErrorKind::Replayed}; }
  static constexpr CryptoError unencrypted_data_in_encrypted_room() {
    return {CryptoErrorKind::UnencryptedDataInEncryptedRoom};
  }
  static constexpr CryptoError encrypted_data_in_unencrypted_room() {
    return {CryptoErrorKind::EncryptedDataInUnencryptedRoom};
  }
  static constexpr CryptoError missing_master_key() { return {CryptoErrorKind::MissingMasterKey}; }
  static constexpr CryptoError missing_peer_key() { return {CryptoErrorKind::MissingPeerKey}; }
  static constexpr CryptoError key_exhausted() { return {CryptoErrorKind::KeyExhausted}; }

  // A JSON reading or writing error is a malformed input.
  static CryptoError from_json(const ruvo_common::json::Error&) { return invalid_format(); }
  // A source that ended early is missing data; any other I/O failure is a malformed input.
  static CryptoError from_io(const ruvo_common::IoError& e) {
    return e.kind() == ruvo_common::IoErrorKind::UnexpectedEof ? unexpected_end_of_data()
                                                               : invalid_format();
  }

  constexpr CryptoErrorKind kind() const { return kind_; }
  // The code carried by ApiFailed, 0 otherwise.
  constexpr std::int32_t code() const { return code_; }
  // The text shown to users and raised in Python.
  std::string text() const;

  friend constexpr bool operator==(const CryptoError&, const CryptoError&) = default;

 private:
  CryptoErrorKind kind_;
  std::int32_t code_;
};

}  // namespace zef::crypto::error

namespace zef::crypto {
using error::CryptoError;
using error::CryptoErrorKind;
}  // namespace zef::crypto
