/*
 * Tests access keys: the standard Base64 text of 33 bytes, made of a version byte 0x01, 31 random
 * bytes and their CRC-8 check byte. key_from builds such texts from chosen bytes, so tests control
 * the content. parse_error folds a parse result into ok or its error text for table comparisons.
 * The tests cover created keys, deterministic parsing, and refusal of damaged, resized,
 * re-versioned or wrongly encoded keys.
 */
#include <gtest/gtest.h>

#include <ruvo_common/base64.hpp>
#include <ruvo_common/crc8.hpp>
#include <ruvo_common/token/access_key.hpp>
#include <set>

namespace ruvo_common::token {
namespace {

// A failed decode is recorded as a test failure and yields an empty vector.
std::vector<std::uint8_t> key_bytes(std::string_view text) {
  auto b = base64::decode(text, base64::kStandard);
  EXPECT_TRUE(b) << text;
  return b ? *b : std::vector<std::uint8_t>{};
}

// An access key text from 31 chosen bytes (version 1 and a correct check byte).
std::string key_from(std::vector<std::uint8_t> random31) {
  std::vector<std::uint8_t> bytes{0x01};
  bytes.insert(bytes.end(), random31.begin(), random31.end());
  bytes.push_back(crc8::nrsc5(random31));
  return base64::encode(bytes, base64::kStandard);
}

std::string parse_error(std::string_view text) {
  auto k = AccessKey::parse(text);
  return k ? "ok" : k.error().text();
}

TEST(AccessKey, CreatedKeysAreWellFormedAndParse) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    std::string text = AccessKey::create();
    // 33 bytes are 11 groups of three, so 44 characters with no padding. The alphabet check below
    // also rules out '='.
    ASSERT_EQ(text.size(), 44u);
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
        std::string::npos);
    auto bytes = key_bytes(text);
    ASSERT_EQ(bytes.size(), 33u);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[32], crc8::nrsc5(std::span(bytes).subspan(1, 31)));
    auto key = AccessKey::parse(text);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->key_id().size(), 12u);
    // The key id also starts with the version byte 0x01, whose top six bits are zero, so its first
    // Base64 character is always 'A'.
    EXPECT_EQ(key->key_id()[0], 'A');
    EXPECT_EQ(key_bytes(key->key_id())[0], 0x01);
    ids.insert(key->key_id());
  }
  // All 50 ids are distinct, so each created key differs.
  EXPECT_EQ(ids.size(), 50u);
}

TEST(AccessKey, ParsingIsDeterministic) {
  std::string text = key_from(std::vector<std::uint8_t>(31, 0x00));
  auto a = AccessKey::parse(text);
  auto b = AccessKey::parse(text);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key_id(), b->key_id());
  EXPECT_EQ(a->key_pair().public_key(), b->key_pair().public_key());
  auto other = AccessKey::parse(key_from(std::vector<std::uint8_t>(31, 0xFF)));
  ASSERT_TRUE(other);
  EXPECT_NE(other->key_id(), a->key_id());
  // The check bytes of these two keys are the CRC-8 values of 31 zero and 31 0xFF bytes.
  EXPECT_EQ(key_bytes(text)[32], 0xA3);
}

TEST(AccessKey, RefusesDamagedKeys) {
  std::vector<std::uint8_t> random31(31);
  // The cast wraps the values modulo 256, giving 31 varied bytes.
  for (int i = 0; i < 31; ++i) random31[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const std::string good = key_from(random31);
  ASSERT_EQ(parse_error(good), "ok");
  const auto bytes = key_bytes(good);
  // Flipping one bit of any random byte or of the check byte breaks the CRC-8 match, since a CRC
  // catches every single-bit error. Byte 0 is covered by version2 below.
  for (std::size_t i = 1; i < 33; ++i) {
    auto damaged = bytes;
    damaged[i] ^= 0x01;
    EXPECT_EQ(parse_error(base64::encode(damaged, base64::kStandard)),
              "token is not formatted correctly")
        << i;
  }
  auto version2 = bytes;
  version2[0] = 0x02;
  auto shorter = std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1);
  auto longer = bytes;
  longer.push_back(0);
  // A wrong version, and lengths of 32 or 34 bytes, all give the same generic error as a bad check
  // byte.
  for (const auto& b : {version2, shorter, longer}) {
    EXPECT_EQ(parse_error(base64::encode(b, base64::kStandard)),
              "token is not formatted correctly");
  }

  std::string spaced = good;
  spaced.insert(10, " ");
  std::string broken = good;
  broken.insert(22, "\n");
  struct Case {
    std::string text;
    std::string_view error;
  };
  // Base64 failures report the symbol code and a zero-based offset: a space is 32 at offset 10, a
  // newline 10 at offset 22. Dropping the first character leaves 43, which fails on padding. An
  // empty text fails the structure check instead.
  const Case cases[] = {
      {spaced, "token contains invalid base64 encoding (Invalid symbol 32, offset 10.)"},
      {broken, "token contains invalid base64 encoding (Invalid symbol 10, offset 22.)"},
      {good.substr(1), "token contains invalid base64 encoding (Invalid padding)"},
      {"", "token is not formatted correctly"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;

  // The same key in the URL-safe alphabet is refused.
  std::vector<std::uint8_t> with_plus_slash(31, 0xFB);
  // Bytes of 0xFB are chosen so the standard encoding contains '+' or '/', as the ASSERT_NE below
  // confirms. Swapping those for '-' and '_' gives the URL-safe form.
  std::string standard = key_from(with_plus_slash);
  std::string url_safe = standard;
  for (char& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  ASSERT_NE(url_safe, standard);
  EXPECT_EQ(parse_error(standard), "ok");
  // Only the 39-character prefix is compared, so the symbol and offset are left unchecked.
  EXPECT_EQ(parse_error(url_safe).substr(0, 39), "token contains invalid base64 encoding ");
}

}  // namespace
}  // namespace ruvo_common::token
