/*
 * Turns each CryptoError kind into a readable message; only the ApiFailed message includes the
 * stored numeric code.
 */
#include <fmt/format.h>

#include <zef/crypto/error.hpp>

namespace zef::crypto::error {

std::string CryptoError::text() const {
  switch (kind_) {
    case CryptoErrorKind::InvalidFormat:
      return "invalid format";
    case CryptoErrorKind::UnexpectedEndOfData:
      return "unexpected end of data";
    case CryptoErrorKind::ApiFailed:
      return fmt::format("vesk api failed with {}", code_);
    case CryptoErrorKind::NoRandomValue:
      return "failed to get randomized value";
    case CryptoErrorKind::AuthenticationFailed:
      return "data authentication failed";
    case CryptoErrorKind::Replayed:
      return "data has been replayed, or is outside of the replay window";
    case CryptoErrorKind::UnencryptedDataInEncryptedRoom:
      return "received unecrypted data in an encrypted room";
    case CryptoErrorKind::EncryptedDataInUnencryptedRoom:
      return "received encrypted data in an unencrypted room";
    case CryptoErrorKind::MissingMasterKey:
      return "missing master key to decrypt data";
    case CryptoErrorKind::MissingPeerKey:
      return "missing peer key to decrypt data";
    case CryptoErrorKind::KeyExhausted:
      return "sending key exhausted, waiting for a new key";
  }
  // Reached only when kind_ holds a value outside the named kinds, since each named kind returns
  // inside the switch.
  return "invalid format";
}

}  // namespace zef::crypto::error
