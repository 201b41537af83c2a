// Access keys: the secret from which an application's server signs access tokens. The text is
// 44 characters of standard Base64 over 33 bytes: version 0x01, 31 random bytes, and the
// CRC-8/NRSC-5 of those 31 bytes. The random bytes and the check byte form the Ed25519 seed;
// the key id (12 characters) names the key inside the tokens it signs.
//
// An AccessKey never shows its private part: it has no text form, and its seed lives only in
// the key pair, which wipes it when freed.
#pragma once

#include <expected>
#include <ruvo_common/ed25519.hpp>
#include <ruvo_common/token/error.hpp>
#include <string>
#include <string_view>

namespace ruvo_common::token {

class AccessKey {
 public:
  // A new access key text from 31 bytes of operating-system randomness. Throws
  // ruvo_common::Fault ("unable to source randomness...") when there is none.
  static std::string create();

  // Strict standard Base64 (a fault gives TokenErrorKind::InvalidBase64); then 33 bytes,
  // version 0x01 and a matching check byte, else "token is not formatted correctly".
  [[nodiscard]] static std::expected<AccessKey, TokenError> parse(std::string_view text);

  // Standard Base64 of 0x01 and the XOR fold of SHA-512(public key) into 8 bytes.
  const std::string& key_id() const { return key_id_; }
  const ed25519::KeyPair& key_pair() const { return key_pair_; }

 private:
  AccessKey(std::string key_id, ed25519::KeyPair key_pair)
      : key_id_(std::move(key_id)), key_pair_(std::move(key_pair)) {}
  std::string key_id_;
  ed25519::KeyPair key_pair_;
};

// The key id of a public key (exposed for verifiers that hold only public keys).
std::string key_id_of(const ed25519::PublicKey& public_key);

}  // namespace ruvo_common::token
