/*
 * Checks encoding and decoding in two configurations, the padded standard alphabet and the
 * unpadded URL-safe one, against the RFC 4648 vectors, random round trips and a table of rejected
 * inputs with their exact error texts. The decoder is strict: whitespace, misplaced or missing
 * padding, impossible lengths and final symbols with nonzero leftover bits all fail.
 */
#include <gtest/gtest.h>

#include <random>
#include <ruvo_common/base64.hpp>

namespace ruvo_common::base64 {
namespace {

// Turns a failed decode into text starting with "error: ", so a success and a failure can be
// compared in the same EXPECT_EQ.
std::string decoded(std::string_view text, Config config) {
  auto r = decode(text, config);
  if (!r) return "error: " + r.error().text();
  return std::string(r->begin(), r->end());
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(encode(plain, kStandard), coded);
    EXPECT_EQ(decoded(coded, kStandard), plain);
    // Cuts from the first '=' on, so "Zg==" becomes "Zg"; with no '=' find returns npos and substr
    // keeps the whole string.
    std::string unpadded(coded.substr(0, coded.find('=')));
    EXPECT_EQ(encode(plain, kUrlSafeNoPad), unpadded);
    EXPECT_EQ(decoded(unpadded, kUrlSafeNoPad), plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTwoSymbols) {
  // These bytes split into the six-bit values 62, 63, 62, 63, the only two indexes where the
  // alphabets differ; 45 and 43 in the errors are the ASCII codes of '-' and '+'.
  const std::uint8_t bytes[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(encode(bytes, kStandard), "+/+/");
  EXPECT_EQ(encode(bytes, kUrlSafeNoPad), "-_-_");
  EXPECT_EQ(decoded("-_-_", kStandard), "error: Invalid symbol 45, offset 0.");
  EXPECT_EQ(decoded("+/+/", kUrlSafeNoPad), "error: Invalid symbol 43, offset 0.");
}

TEST(Base64, RefusesEverythingButCanonicalInput) {
  struct Case {
    std::string_view text;
    Config config;
    std::string_view error;
  };
  // In "Zh==", 'h' is 33 (0b100001) and a single output byte uses only its top two bits, so the
  // low four must be zero and 0b0001 is reported. With three symbols the low two bits of the last
  // must be zero: '9' is 61, leaving 0b01, and '_' is 63, leaving 0b11. "Zm9vY===" reports length
  // 5, so padding is removed before the length is judged.
  const Case cases[] = {
      {"Zm9v Yg==", kStandard, "Invalid symbol 32, offset 4."},
      {"Zm9v\nYg==", kStandard, "Invalid symbol 10, offset 4."},
      {"Zm=v", kStandard, "Invalid symbol 61, offset 2."},
      {"=Zm9", kStandard, "Invalid symbol 61, offset 0."},
      {"Zm9vY", kUrlSafeNoPad, "Invalid input length: 5"},
      {"Zm9vY===", kStandard, "Invalid input length: 5"},
      {"Zg", kStandard, "Invalid padding"},
      {"Zg=", kStandard, "Invalid padding"},
      {"Zg===", kStandard, "Invalid padding"},
      {"Zm9v=", kStandard, "Invalid padding"},
      {"====", kStandard, "Invalid padding"},
      {"Zg==", kUrlSafeNoPad, "Invalid padding"},
      {"Zm8=", kUrlSafeNoPad, "Invalid padding"},
      {"Zh==", kStandard, "Invalid last symbol 0x68 ('h') at offset 1, decoded as 0b00000001."},
      {"Zm9=", kStandard, "Invalid last symbol 0x39 ('9') at offset 2, decoded as 0b00000001."},
      {"Zm_", kUrlSafeNoPad, "Invalid last symbol 0x5f ('_') at offset 2, decoded as 0b00000011."},
      {"Z_", kUrlSafeNoPad, "Invalid last symbol 0x5f ('_') at offset 1, decoded as 0b00001111."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.text, c.config), "error: " + std::string(c.error)) << c.text;
  }
  // A single symbol is a length error, while "Zg" has a usable length and fails only for its
  // missing padding.
  EXPECT_EQ(decode("Zg", kStandard).error().kind(), DecodeErrorKind::InvalidPadding);
  EXPECT_EQ(decode("Z", kStandard).error().kind(), DecodeErrorKind::InvalidLength);
}

TEST(Base64, RandomBytesRoundTripInBothConfigurations) {
  // The fixed seed makes failures repeatable, and sizes from 0 to 69 let every padding shape
  // occur.
  std::mt19937 rng(11);
  for (int n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> data(rng() % 70);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (Config config : {kStandard, kUrlSafeNoPad}) {
      std::string text = encode(data, config);
      auto back = decode(text, config);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, data);
    }
  }
}

}  // namespace
}  // namespace ruvo_common::base64
