/*
 * Tests the token format: Token::sign joins a base64url header, claims and signature with dots,
 * and Token::parse reads that text back under a Verify mode (none, signature, claims or both). The
 * tables show the order parse follows: splitting and base64, header JSON, key lookup and
 * signature, claims JSON, then claim checks. Each stage's failure hides the later ones, so a test
 * can also tell which stage rejected a token. The small helpers split and decode parts so the
 * tests can look inside a token without Token.
 */
#include <gtest/gtest.h>

#include <ruvo_common/base64.hpp>
#include <ruvo_common/token/access_key.hpp>
#include <ruvo_common/token/token.hpp>

namespace ruvo_common::token {
namespace {

// A decode failure is recorded as a test failure, and an empty string is returned so the caller's
// comparison fails too instead of reading an empty optional.
std::string decode_part(std::string_view part) {
  auto bytes = base64::decode(part, base64::kUrlSafeNoPad);
  EXPECT_TRUE(bytes) << part;
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// Splits on every dot and keeps empty parts, so "a.b." gives {"a", "b", ""} and text with no dot
// gives one part.
std::vector<std::string_view> parts(std::string_view token) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string_view::npos; start = dot + 1) {
    out.push_back(token.substr(start, dot - start));
  }
  // The text after the last dot is always pushed, even when empty, so there is always one part
  // more than there are dots.
  out.push_back(token.substr(start));
  return out;
}

// The key is fixed by a 32-byte seed of one repeated byte, so tests are repeatable, and different
// fill values give keys whose signatures fail against each other's public key.
ed25519::KeyPair test_key(std::uint8_t fill = 7) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return ed25519::KeyPair::from_seed(seed);
}

std::string b64(std::string_view s) { return base64::encode(s, base64::kUrlSafeNoPad); }

// Turns the parse outcome into "ok" or the error text, so whole tables of expected results compare
// as plain strings.
std::string parse_result(std::string token, const Verify& verify,
                         std::optional<time::UtcDateTime> now = std::nullopt) {
  auto t = Token::parse(std::move(token), verify, now);
  return t ? std::string("ok") : t.error().text();
}

// Just uid and rid; the missing-uid case below shows uid is required.
constexpr std::string_view kMinimalClaims = R"({"uid":"u","rid":"r"})";

// An unsigned token has an empty signature part, so its text ends in a dot. The header names the
// signing algorithm from whether a key is given, and carries kid only when one is passed, whether
// or not the token is signed.
TEST(TokenSign, UnsignedAndSignedForms) {
  std::string unsigned_token = Token::sign(std::nullopt, nullptr, kMinimalClaims);
  auto p = parts(unsigned_token);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(decode_part(p[0]), R"({"alg":"none"})");
  EXPECT_EQ(decode_part(p[1]), kMinimalClaims);
  EXPECT_EQ(p[2], "");
  EXPECT_EQ(unsigned_token.back(), '.');

  auto key = test_key();
  std::string signed_token = Token::sign("AbCd\"x", &key, kMinimalClaims);
  p = parts(signed_token);
  ASSERT_EQ(p.size(), 3u);
  // The quote inside the kid comes back escaped, so the header is valid JSON whatever the kid
  // holds.
  EXPECT_EQ(decode_part(p[0]), R"({"alg":"EdDSA","kid":"AbCd\"x"})");
  // An Ed25519 signature is 64 bytes, and unpadded base64 of 64 bytes takes ceil(64 * 4 / 3) = 86
  // characters.
  EXPECT_EQ(p[2].size(), 86u);
  EXPECT_EQ(decode_part(parts(Token::sign("k", nullptr, "x"))[0]), R"({"alg":"none","kid":"k"})");
  EXPECT_EQ(decode_part(parts(Token::sign(std::nullopt, &key, "x"))[0]), R"({"alg":"EdDSA"})");
}

TEST(TokenParse, ReadsWithoutChecks) {
  auto key = test_key();
  auto t = Token::parse(Token::sign("kid1", &key, kMinimalClaims), Verify::none());
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->claims().uid, "u");
  EXPECT_EQ(t->key_id(), "kid1");
  // text() returns the token as given, and signing the same claims with the same key twice gives
  // the same text.
  EXPECT_EQ(t->text(), Token::sign("kid1", &key, kMinimalClaims));
  // The signature part is never looked at without a signature check.
  std::string garbled = b64(R"({"alg":"EdDSA"})") + "." + b64(kMinimalClaims) + ".!!";
  EXPECT_EQ(parse_result(garbled, Verify::none()), "ok");
  // A header without kid gives no key id, even for an EdDSA header.
  EXPECT_EQ(Token::parse(garbled, Verify::none())->key_id(), std::nullopt);
}

// Each broken token gets the same error under Verify::none and under a signature check with no
// keys, so these failures come before any key is looked up.
TEST(TokenParse, FormAndDecodingErrors) {
  const KeyMap no_keys;
  const std::string h = b64(R"({"alg":"none"})");
  const std::string c = b64(kMinimalClaims);
  struct Case {
    std::string token;
    std::string_view error;
  };
  // The padding case fails on "=", and the "+" case fails because only the URL-safe alphabet is
  // accepted. In the extra-dots case, the 21-byte claims encode to 28 characters, so offset 28 is
  // the dot right after them: text between the first and last dot is decoded as one part.
  const Case cases[] = {
      {"abc", "token is not formatted correctly"},
      {h + c, "token is not formatted correctly"},
      {h + "." + c, "token is not formatted correctly"},
      {h + "=." + c + ".", "token contains invalid base64 encoding (Invalid padding)"},
      {b64(R"({"alg":"none","kid":"a"})").replace(2, 1, "+") + "." + c + ".",
       "token contains invalid base64 encoding (Invalid symbol 43, offset 2.)"},
      {h + "." + c + ".x." + c + ".",
       "token contains invalid base64 encoding (Invalid symbol 46, "
       "offset 28.)"},
      {h + "." + b64("not json") + ".",
       "token contains invalid json (expected ident at line 1 column 2)"},
      {h + "." + b64(R"({"rid":"r"})") + ".",
       "token contains invalid json (missing field `uid` at line 1 column 11)"},
      {b64(R"({"alg":"HS256"})") + "." + c + ".",
       "token contains invalid json (unknown variant `HS256`, expected `none` or `EdDSA` at line 1 "
       "column 14)"},
      {b64(R"({"kid":"k"})") + "." + c + ".",
       "token contains invalid json (missing field `alg` at line 1 column 11)"},
      {b64(R"({"alg":"none","alg":"none"})") + "." + c + ".",
       "token contains invalid json (duplicate field `alg` at line 1 column 19)"},
      {b64(R"({"alg":"none","kid":1})") + "." + c + ".",
       "token contains invalid json (invalid type: integer `1`, expected a string at line 1 column "
       "21)"},
      {b64(R"(["none"])") + "." + c + ".",
       "token contains invalid json (invalid length 1, expected struct Header with 2 elements at "
       "line 1 column 8)"},
      {b64(R"({"alg":"none"} x)") + "." + c + ".",
       "token contains invalid json (trailing characters at line 1 column 16)"},
      {b64(R"({"alg":{"none":1}})") + "." + c + ".",
       "token contains invalid json (invalid type: integer `1`, expected unit at line 1 column "
       "16)"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(parse_result(k.token, Verify::none()), k.error) << k.token;
    EXPECT_EQ(parse_result(k.token, Verify::signature(true, no_keys)), k.error) << k.token;
  }
  // Other header forms that read.
  for (std::string_view header : {R"({"alg":"EdDSA","kid":null,"typ":"JWT"})", R"(["none", "k"])",
                                  R"({"alg":{"EdDSA":null}})", " {\"alg\" : \"none\"}\r\n"}) {
    EXPECT_EQ(parse_result(b64(header) + "." + c + ".", Verify::none()), "ok") << header;
  }
}

// The header's kid picks the public key from the KeyMap. An absent kid, a kid not in the map, and
// a kid mapped to no key all give the same unknown-key error.
TEST(TokenParse, SignatureChecks) {
  auto key = test_key();
  auto other = test_key(8);
  const KeyMap keys{{"kid1", key.public_key()}, {"empty", std::nullopt}};
  const KeyMap none;
  const std::string c = b64(kMinimalClaims);
  const std::string signed_token = Token::sign("kid1", &key, kMinimalClaims);
  auto p = parts(signed_token);
  struct Case {
    std::string token;
    bool allow_unsigned;
    const KeyMap* keys;
    std::string_view result;
  };
  const Case cases[] = {
      {signed_token, false, &keys, "ok"},
      {signed_token, false, &none, "token with unknown key id"},
      {Token::sign("kid2", &key, kMinimalClaims), false, &keys, "token with unknown key id"},
      {Token::sign("empty", &key, kMinimalClaims), false, &keys, "token with unknown key id"},
      {Token::sign(std::nullopt, &key, kMinimalClaims), false, &keys, "token with unknown key id"},
      {Token::sign("kid1", &other, kMinimalClaims), false, &keys, "token has invalid signature"},
      {std::string(p[0]) + "." + b64(R"({"uid":"x","rid":"r"})") + "." + std::string(p[2]), false,
       &keys, "token has invalid signature"},
      // A signature of the wrong length, and one padded with valid bytes, never verify.
      {std::string(p[0]) + "." + std::string(p[1]) + "." + std::string(p[2].substr(0, 84)), false,
       &keys, "token has invalid signature"},
      {std::string(p[0]) + "." + std::string(p[1]) + "." + std::string(p[2]) + "AA", false, &keys,
       "token has invalid signature"},
      {std::string(p[0]) + "." + std::string(p[1]) + ".", false, &keys,
       "token has invalid signature"},
      {std::string(p[0]) + "." + std::string(p[1]) + ".!!", false, &keys,
       "token contains invalid base64 encoding (Invalid symbol 33, offset 0.)"},
      {Token::sign(std::nullopt, nullptr, kMinimalClaims), false, &keys,
       "algorithm used for signing the token is not supported"},
      {Token::sign(std::nullopt, nullptr, kMinimalClaims), true, &none, "ok"},
      {Token::sign(std::nullopt, nullptr, kMinimalClaims) + b64("whatever"), true, &none, "ok"},
      // The signature is checked before the claims are read.
      {Token::sign("kid1", &other, "not json"), false, &keys, "token has invalid signature"},
      {Token::sign("kid1", &key, "not json"), false, &keys,
       "token contains invalid json (expected ident at line 1 column 2)"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(parse_result(k.token, Verify::signature(k.allow_unsigned, *k.keys)), k.result)
        << k.token;
  }
}

// Expiry, subject and audience are checked only by Verify::claims and Verify::both, and only after
// the signature and claims have been read.
TEST(TokenParse, ClaimChecksRunLast) {
  auto key = test_key();
  auto other = test_key(9);
  const KeyMap keys{{"kid1", key.public_key()}};
  // exp 1699999970 is 30 s before now (1700000000), which the error writes as the ISO 8601
  // duration PT30S.
  const auto now = *time::UtcDateTime::from_timestamp(1'700'000'000);
  const std::string expired =
      Token::sign("kid1", &key, R"({"uid":"u","rid":"r","exp":1699999970})");
  EXPECT_EQ(parse_result(expired, Verify::none(), now), "ok");
  EXPECT_EQ(parse_result(expired, Verify::signature(false, keys), now), "ok");
  EXPECT_EQ(parse_result(expired, Verify::claims(Audience::Sfu, {}), now),
            "token has expired; PT30S too late");
  EXPECT_EQ(parse_result(expired, Verify::both(Audience::Sfu, false, {}, keys), now),
            "token has expired; PT30S too late");
  // A leeway of 31 s covers the 30 s overrun, so the expired token is accepted.
  EXPECT_EQ(
      parse_result(expired, Verify::both(Audience::Sfu, false, time::Duration::seconds(31), keys),
                   now),
      "ok");
  const std::string no_subject =
      Token::sign(std::nullopt, nullptr, R"({"uid":"u","rid":"r","sub":[]})");
  EXPECT_EQ(parse_result(no_subject, Verify::none()), "ok");
  EXPECT_EQ(parse_result(no_subject, Verify::claims(Audience::Sfu, {})),
            "token has invalid subject");
  // This token is signed with the wrong key. With both checks it fails on the signature first;
  // with claim checks alone it fails only for the Sfu audience.
  const std::string gateway_only =
      Token::sign("kid1", &other, R"({"uid":"u","rid":"r","aud":"gateway"})");
  EXPECT_EQ(parse_result(gateway_only, Verify::both(Audience::Sfu, false, {}, keys)),
            "token has invalid signature");
  EXPECT_EQ(parse_result(gateway_only, Verify::claims(Audience::Sfu, {})),
            "token has invalid audience");
  EXPECT_EQ(parse_result(gateway_only, Verify::claims(Audience::Gateway, {})), "ok");
}

// A freshly created access key supplies both the kid and the key pair, and its key id is the one
// key_id_of gives for its public key.
TEST(TokenParse, WorksWithAccessKeys) {
  auto key = AccessKey::parse(AccessKey::create());
  ASSERT_TRUE(key);
  std::string token = Token::sign(key->key_id(), &key->key_pair(), kMinimalClaims);
  const KeyMap keys{{key->key_id(), key->key_pair().public_key()}};
  auto t = Token::parse(token, Verify::both(Audience::Sfu, false, {}, keys));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->key_id(), key->key_id());
  EXPECT_EQ(key_id_of(key->key_pair().public_key()), key->key_id());
}

}  // namespace
}  // namespace ruvo_common::token
