/*
 * Tests VarInt, the QUIC variable-length integer: the top two bits of the first byte give a length
 * of 1, 2, 4 or 8 bytes, and the other bits hold the value big-endian. Values are checked for the
 * shortest encoding, round-tripping, longer forms, the 2^62 limit and cut-short input.
 */
#include <gtest/gtest.h>

#include <ruvo_common/varint.hpp>

#include "h3/hex.hpp"

namespace ruvo_common {
namespace {
using h3::test::hexv;

// A value and its expected encoding as space-separated hex bytes.
struct Case {
  std::uint64_t value;
  const char* shortest;
};

// Each length's lowest and highest value, so a wrong boundary shows.
const Case kBoundaries[] = {
    {0, "00"},
    {63, "3f"},
    {64, "40 40"},
    {16383, "7f ff"},
    {16384, "80 00 40 00"},
    {(1ull << 30) - 1, "bf ff ff ff"},
    {1ull << 30, "c0 00 00 00 40 00 00 00"},
    {(1ull << 62) - 1, "ff ff ff ff ff ff ff ff"},
    // RFC 9000 appendix A.1
    {151288809941952652ull, "c2 19 7c 5e ff 14 e8 8c"},
    {494878333, "9d 7f 3e 7d"},
    {15293, "7b bd"},
    {37, "25"},
};

// For each value, encode must give exactly the expected bytes, size() must match their count, and
// decode must return the value and consume every byte.
TEST(VarInt, WritesTheShortestFormAndReadsItBack) {
  for (const Case& c : kBoundaries) {
    SCOPED_TRACE(c.value);
    auto v = VarInt::from(c.value);
    ASSERT_TRUE(v);
    std::vector<std::uint8_t> out;
    v->encode(out);
    EXPECT_EQ(out, hexv(c.shortest));
    EXPECT_EQ(v->size(), out.size());
    auto back = VarInt::decode(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->size, out.size());
  }
}

// Decoding takes longer forms than needed: 0x40 0x25 is 37 in two bytes. It reads only the length
// that the first byte gives, so the trailing ff after eight bytes is left unread.
TEST(VarInt, ReadsLongerThanNecessaryForms) {
  auto two = VarInt::decode(hexv("40 25"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->value, 37u);
  EXPECT_EQ(two->size, 2u);
  auto eight = VarInt::decode(hexv("c0 00 00 00 00 00 00 33 ff"));
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->value, 0x33u);
  EXPECT_EQ(eight->size, 8u);
}

// Values from 2^62 up fail with VarIntBoundsExceeded, and from_checked throws std::logic_error for
// them instead.
TEST(VarInt, RefusesNumbersFrom2To62) {
  for (std::uint64_t n : {1ull << 62, (1ull << 62) + 1, ~0ull}) {
    auto v = VarInt::from(n);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), VarIntErrorKind::VarIntBoundsExceeded);
    EXPECT_EQ(v.error().text(), "value too large for varint encoding");
  }
  EXPECT_THROW(VarInt::from_checked(1ull << 62), std::logic_error);
}

TEST(VarInt, CutShortInputGivesNothing) {
  // Each input is one byte shorter than the length its first byte promises (empty input has no
  // first byte at all).
  for (const char* bytes : {"", "40", "80 ff", "bf ff ff", "c0 00 00 00 00 00 00"}) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(VarInt::decode(hexv(bytes)));
  }
}

}  // namespace
}  // namespace ruvo_common
