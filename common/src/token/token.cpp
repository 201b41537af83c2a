/*
 * Signs and parses compact tokens of the form header.claims.signature, each part in URL-safe
 * unpadded base64. Header reads and writes the JSON header. sign builds the text and, given a key,
 * an Ed25519 signature over the first two parts. parse splits the text, decodes the header, checks
 * the signature as the Verify mode asks, then decodes and checks the claims. The resulting Token
 * keeps the full text and the key id.
 */
#include <array>
#include <ruvo_common/base64.hpp>
#include <ruvo_common/json/de.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/write.hpp>
#include <ruvo_common/token/token.hpp>

namespace ruvo_common::token {
namespace {

namespace de = json::de;

// The position is the Algorithm value in both directions: None is 0 and EdDSA is 1.
constexpr std::array<std::string_view, 2> kAlgorithmNames{"none", "EdDSA"};
constexpr de::Field kHeaderFields[] = {{"alg", true, false}, {"kid", false, false}};
constexpr de::Record kHeaderRecord{"struct Header", "struct Header with 2 elements", kHeaderFields};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<Header, json::Error> Header::from_value(const json::Value& value) {
  Header h;
  auto r =
      de::read_record(value, kHeaderRecord,
                      [&](std::size_t i, const json::Value& v) -> std::expected<void, json::Error> {
                        // Index 0 is "alg"; the only other field is "kid".
                        if (i == 0) {
                          auto alg = de::read_unit_variant(v, kAlgorithmNames, "enum Algorithm");
                          if (!alg) return std::unexpected(std::move(alg.error()));
                          h.alg = static_cast<Algorithm>(*alg);
                          return {};
                        }
                        if (v.is_null()) {
                          h.kid.reset();
                          return {};
                        }
                        auto kid = de::read_string(v);
                        if (!kid) return std::unexpected(std::move(kid.error()));
                        h.kid = std::move(*kid);
                        return {};
                      });
  if (!r) return std::unexpected(std::move(r.error()));
  return h;
}

std::expected<Header, json::Error> Header::from_json(std::string_view text) {
  return json::read_from_text(text, [](const json::Value& v) { return from_value(v); });
}

std::string Header::to_json() const {
  // alg is always written and kid only when present, with no whitespace, so the output is compact.
  std::string out = "{\"alg\":";
  json::write_string(out, kAlgorithmNames[static_cast<std::size_t>(alg)]);
  if (kid) {
    out += ",\"kid\":";
    json::write_string(out, *kid);
  }
  out += "}";
  return out;
}

std::expected<void, TokenError> Verify::verify_claims(const token::Claims& claims,
                                                      std::optional<time::UtcDateTime> now) const {
  // Only the Claims and Both modes check claims; any other mode passes them unchecked.
  if (const auto* c = std::get_if<Claims>(&kind_))
    return claims.verify(c->leeway, c->audience, now);
  if (const auto* b = std::get_if<Both>(&kind_)) return claims.verify(b->leeway, b->audience, now);
  return {};
}

std::string Token::sign(std::optional<std::string_view> key_id, const ed25519::KeyPair* key,
                        std::span<const std::uint8_t> claims) {
  // The algorithm is EdDSA exactly when a key is given; key_id is written independently of the
  // key.
  Header header{key ? Algorithm::EdDSA : Algorithm::None,
                key_id ? std::optional<std::string>(std::string(*key_id)) : std::nullopt};
  std::string text = base64::encode(header.to_json(), base64::kUrlSafeNoPad);
  text += '.';
  text += base64::encode(claims, base64::kUrlSafeNoPad);
  std::string signature;
  // Signs the ASCII text "header.claims". Without a key the signature is empty, so the token ends
  // in '.'.
  if (key) signature = base64::encode(key->sign(bytes_of(text)), base64::kUrlSafeNoPad);
  text += '.';
  text += signature;
  return text;
}

std::expected<Token, TokenError> Token::parse(std::string text, const Verify& verify,
                                              std::optional<time::UtcDateTime> now) {
  const std::string_view all = text;
  // The signature is split off at the last dot and the header at the first dot. For example,
  // "a.b.c" gives header a, claims b and signature c, while "a.b" fails because "a" has no dot.
  const std::size_t last_dot = all.rfind('.');
  if (last_dot == std::string_view::npos)
    return std::unexpected(token_error::not_formatted_correctly());
  const std::string_view signing_input = all.substr(0, last_dot);
  const std::string_view signature_part = all.substr(last_dot + 1);
  const std::size_t first_dot = signing_input.find('.');
  if (first_dot == std::string_view::npos) {
    return std::unexpected(token_error::not_formatted_correctly());
  }
  const std::string_view header_part = signing_input.substr(0, first_dot);
  const std::string_view claims_part = signing_input.substr(first_dot + 1);

  auto header_bytes = base64::decode(header_part, base64::kUrlSafeNoPad);
  if (!header_bytes) return std::unexpected(token_error::invalid_base64(header_bytes.error()));
  auto header = Header::from_json(
      std::string_view(reinterpret_cast<const char*>(header_bytes->data()), header_bytes->size()));
  if (!header) return std::unexpected(token_error::invalid_json(header.error()));

  // keys stays null for modes without signature checking, and then the signature part is ignored.
  const KeyMap* keys = nullptr;
  bool allow_unsigned = false;
  if (const auto* s = std::get_if<Verify::Signature>(&verify.kind())) {
    keys = s->keys;
    allow_unsigned = s->allow_unsigned;
  } else if (const auto* b = std::get_if<Verify::Both>(&verify.kind())) {
    keys = b->keys;
    allow_unsigned = b->allow_unsigned;
  }
  if (keys) {
    // Decoded before the algorithm is known, so a malformed signature part fails even for an
    // unsigned token.
    auto signature = base64::decode(signature_part, base64::kUrlSafeNoPad);
    if (!signature) return std::unexpected(token_error::invalid_base64(signature.error()));
    // An unsigned token is accepted only when allow_unsigned is set, and its signature bytes are
    // then ignored.
    if (header->alg == Algorithm::None) {
      if (!allow_unsigned) return std::unexpected(token_error::unsupported_algorithm());
    } else {
      if (!header->kid) return std::unexpected(token_error::unknown_key_id());
      auto entry = keys->find(*header->kid);
      // A key id that maps to a null key counts as unknown.
      if (entry == keys->end() || !entry->second) {
        return std::unexpected(token_error::unknown_key_id());
      }
      if (!ed25519::verify(*entry->second, bytes_of(signing_input), *signature)) {
        return std::unexpected(token_error::invalid_signature());
      }
    }
  }

  auto claims_bytes = base64::decode(claims_part, base64::kUrlSafeNoPad);
  if (!claims_bytes) return std::unexpected(token_error::invalid_base64(claims_bytes.error()));
  auto claims = Claims::from_json(*claims_bytes);
  if (!claims) return std::unexpected(token_error::invalid_json(claims.error()));
  // Claims are checked only after the signature, so an unsigned or forged token never reaches this
  // step in modes that check signatures.
  if (auto checked = verify.verify_claims(*claims, now); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::optional<std::string> key_id = std::move(header->kid);
  // all and the part views point into text; none of them is used after text is moved here.
  return Token(std::move(*claims), std::move(text), std::move(key_id));
}

}  // namespace ruvo_common::token
