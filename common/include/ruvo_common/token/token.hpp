// Access tokens: three dot-separated parts, each URL-safe Base64 without padding: the header
// JSON {"alg": "EdDSA" | "none", "kid": key id}, the claims bytes exactly as the signer was
// given them, and the Ed25519 signature over "header.claims" (empty when unsigned).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ruvo_common/ed25519.hpp>
#include <ruvo_common/json/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/time.hpp>
#include <ruvo_common/token/claims.hpp>
#include <ruvo_common/token/error.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ruvo_common::token {

enum class Algorithm : std::uint8_t { None, EdDSA };  // written "none", "EdDSA"

struct Header {
  Algorithm alg = Algorithm::None;
  std::optional<std::string> kid;

  // An object with "alg" (required) and "kid" (optional, null for absent), or [alg, kid].
  [[nodiscard]] static std::expected<Header, json::Error> from_json(std::string_view text);
  [[nodiscard]] static std::expected<Header, json::Error> from_value(const json::Value& value);
  // Compact: {"alg":"EdDSA","kid":"..."}; "kid" only when there is one.
  std::string to_json() const;
};

// Public keys by key id for verifying signatures; an entry without a key counts as an unknown
// key id. (A verifier needs no private key, so none is asked for.)
using KeyMap = std::map<std::string, std::optional<ed25519::PublicKey>, std::less<>>;

// What Token::parse checks.
class Verify {
 public:
  struct None {};
  struct Claims {
    Audience audience;
    time::Duration leeway;
  };
  struct Signature {
    bool allow_unsigned;
    const KeyMap* keys;  // borrowed for the call
  };
  struct Both {
    Audience audience;
    bool allow_unsigned;
    time::Duration leeway;
    const KeyMap* keys;  // borrowed for the call
  };

  static Verify none() { return Verify(None{}); }
  static Verify claims(Audience audience, time::Duration leeway) {
    return Verify(Claims{audience, leeway});
  }
  static Verify signature(bool allow_unsigned, const KeyMap& keys) {
    return Verify(Signature{allow_unsigned, &keys});
  }
  static Verify both(Audience audience, bool allow_unsigned, time::Duration leeway,
                     const KeyMap& keys) {
    return Verify(Both{audience, allow_unsigned, leeway, &keys});
  }

  const std::variant<None, Claims, Signature, Both>& kind() const { return kind_; }

  // The claim checks for Claims and Both; success at once for None and Signature.
  [[nodiscard]] std::expected<void, TokenError> verify_claims(
      const token::Claims& claims, std::optional<time::UtcDateTime> now = std::nullopt) const;

 private:
  explicit Verify(std::variant<None, Claims, Signature, Both> kind) : kind_(kind) {}
  std::variant<None, Claims, Signature, Both> kind_;
};

class Token {
 public:
  // The token text. With a key pair the header says "EdDSA" and the token ends with the
  // signature; without one it says "none" and the token ends with ".". The claims are used as
  // given, neither checked nor rewritten.
  static std::string sign(std::optional<std::string_view> key_id, const ed25519::KeyPair* key,
                          std::span<const std::uint8_t> claims);
  static std::string sign(std::optional<std::string_view> key_id, const ed25519::KeyPair* key,
                          std::string_view claims) {
    return sign(key_id, key,
                std::span(reinterpret_cast<const std::uint8_t*>(claims.data()), claims.size()));
  }

  // Takes a token apart and runs the checks `verify` asks for, against `now` (default: the
  // current time). The first failure in the order header, signature, claims, claim checks.
  [[nodiscard]] static std::expected<Token, TokenError> parse(
      std::string text, const Verify& verify, std::optional<time::UtcDateTime> now = std::nullopt);

  const Claims& claims() const { return claims_; }
  const std::string& text() const { return text_; }
  const std::optional<std::string>& key_id() const { return key_id_; }

 private:
  Token(Claims claims, std::string text, std::optional<std::string> key_id)
      : claims_(std::move(claims)), text_(std::move(text)), key_id_(std::move(key_id)) {}
  Claims claims_;
  std::string text_;
  std::optional<std::string> key_id_;
};

}  // namespace ruvo_common::token
