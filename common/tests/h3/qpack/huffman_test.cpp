#include <gtest/gtest.h>

#include <ruvo_common/h3/qpack/huffman.hpp>

#include "h3/hex.hpp"

namespace ruvo_common::h3::qpack {
namespace {
using test::ascii;
using test::hexv;

TEST(Huffman, CodesMatchTheTableOfRfc7541) {
  struct Case {
    unsigned symbol;
    std::uint32_t bits;
    unsigned length;
  };
  // A sample across every length group, including both ends and EOS.
  const Case cases[] = {
      {0, 0x1ff8, 13},      {1, 0x7fffd8, 23},    {9, 0xffffea, 24},    {10, 0x3ffffffc, 30},
      {22, 0x3ffffffe, 30}, {' ', 0x14, 6},       {'!', 0x3f8, 10},     {'\'', 0x7fa, 11},
      {'0', 0x0, 5},        {'9', 0x1f, 6},       {':', 0x5c, 7},       {'<', 0x7ffc, 15},
      {'X', 0xfc, 8},       {'\\', 0x7fff0, 19},  {'^', 0x3ffc, 14},    {'a', 0x3, 5},
      {'t', 0x9, 5},        {'z', 0x7b, 7},       {'~', 0x1ffd, 13},    {127, 0xffffffc, 28},
      {128, 0xfffe6, 20},   {153, 0x1fffdc, 21},  {199, 0x1ffffec, 25}, {203, 0x7ffffde, 27},
      {220, 0xffffffd, 28}, {249, 0xffffffe, 28}, {255, 0x3ffffee, 26}, {256, 0x3fffffff, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    const HuffmanCode code = huffman_code(c.symbol);
    EXPECT_EQ(code.bits, c.bits);
    EXPECT_EQ(code.length, c.length);
  }
}

TEST(Huffman, CodeIsCompleteAndPrefixFree) {
  // Kraft sum of exactly 1 (in units of 2^-30) and no code a prefix of another.
  std::uint64_t kraft = 0;
  for (unsigned s = 0; s <= 256; ++s) kraft += std::uint64_t{1} << (30 - huffman_code(s).length);
  EXPECT_EQ(kraft, std::uint64_t{1} << 30);
  for (unsigned a = 0; a <= 256; ++a) {
    for (unsigned b = 0; b <= 256; ++b) {
      const HuffmanCode ca = huffman_code(a), cb = huffman_code(b);
      if (a == b || ca.length > cb.length) continue;
      ASSERT_NE(cb.bits >> (cb.length - ca.length), ca.bits) << a << " prefixes " << b;
    }
  }
}

TEST(Huffman, DecodesTheExamplesOfRfc7541) {
  struct Case {
    const char* coded;
    const char* text;
  };
  const Case cases[] = {
      {"f1e3 c2e5 f23a 6ba0 ab90 f4ff", "www.example.com"},
      {"a8eb 1064 9cbf", "no-cache"},
      {"25a8 49e9 5ba9 7d7f", "custom-key"},
      {"25a8 49e9 5bb8 e8b4 bf", "custom-value"},
      {"6402", "302"},
      {"aec3 771a 4b", "private"},
      {"d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff", "Mon, 21 Oct 2013 20:13:21 GMT"},
      {"9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3", "https://www.example.com"},
      {"9bd9 ab", "gzip"},
      {"94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 "
       "65c0 03ed 4ee5 b106 3d50 07",
       "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = huffman_decode(hexv(c.coded));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    std::vector<std::uint8_t> coded;
    huffman_encode(ascii(c.text), coded);
    EXPECT_EQ(coded, hexv(c.coded));
  }
}

TEST(Huffman, RoundTripsEveryByte) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t len = 0; len <= all.size(); len += 17) {
    std::vector<std::uint8_t> text(all.begin(), all.begin() + len);
    std::vector<std::uint8_t> coded;
    huffman_encode(text, coded);
    auto back = huffman_decode(coded);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), text);
  }
}

TEST(Huffman, RefusesBadPaddingAndEos) {
  const char* bad[] = {
      "a8eb 1064 9cbe",  // "no-cache" with padding 0 instead of 1
      "1f ff",           // 'a' (00011) + 111 padding, then a whole byte of 1s: 11 bits
      "ff",              // 8 bits of 1s: padding of a byte or more
      "ff ff ff ff",     // EOS (30 ones) inside the data
      "ff ff ff fc 00",  // 30 ones = EOS, followed by more data
      "00",              // '0' '0' then 6 zero bits of padding... '0' is 5 bits: 3 zero bits left
      "fe",              // the start of a 10-bit code, not all 1s
  };
  for (const char* coded : bad) {
    SCOPED_TRACE(coded);
    EXPECT_FALSE(huffman_decode(hexv(coded)));
  }
  // Padding of 1 to 7 one-bits is fine: 'a' + 111, and '0' (00000) + 111.
  EXPECT_EQ(huffman_decode(hexv("1f")), std::optional<std::string>("a"));
  EXPECT_EQ(huffman_decode(hexv("07")), std::optional<std::string>("0"));
}

}  // namespace
}  // namespace ruvo_common::h3::qpack
