/*
 * Checks the session prefix placed before each datagram body: frame() prepends it,
 * write_session_prefix() writes it into the front of a caller's span and narrows the span past it,
 * and split() reads it back as the id, the prefix length and the body. The cases cover each prefix
 * length, a buffer one byte short, a longer-than-needed form, cut-short prefixes and an empty
 * body.
 */
#include <gtest/gtest.h>

#include <array>
#include <ruvo_common/datagram/framing.hpp>

#include "msgpack/hex.hpp"

namespace ruvo_common::datagram {
namespace {

using testing::hex;
using testing::to_hex;

TEST(FramingTest, PrefixOfEachLengthFramesAndSplitsBack) {
  struct Case {
    std::uint64_t session_id;
    const char* prefix;
  };
  // The top two bits of the first byte give the prefix length of 1, 2, 4 or 8 bytes, so each pair
  // of cases sits at the edge of one length; 64 no longer fits the six bits left in one byte and
  // takes 40 40.
  const Case cases[] = {
      {0, "00"},
      {63, "3F"},
      {64, "40 40"},  // the first id that needs two bytes
      {16383, "7F FF"},
      {16384, "80 00 40 00"},
      {(std::uint64_t{1} << 30) - 1, "BF FF FF FF"},
      {std::uint64_t{1} << 30, "C0 00 00 00 40 00 00 00"},
      {VarInt::kMax, "FF FF FF FF FF FF FF FF"},
  };
  const std::vector<std::uint8_t> body = hex("01 00 90 80");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session_id);
    const Bytes framed = frame(VarInt::from_checked(c.session_id), body);
    EXPECT_EQ(to_hex(framed), std::string(c.prefix) + " 01 00 90 80");
    // The same prefix into the front of a slice, which is left with the rest.
    std::array<std::uint8_t, 10> area{};
    std::span<std::uint8_t> rest(area);
    ASSERT_TRUE(write_session_prefix(VarInt::from_checked(c.session_id), rest));
    EXPECT_EQ(to_hex(std::span(area).first(area.size() - rest.size())), c.prefix);
    // A span one byte smaller than the prefix must be refused, and the check after it shows the
    // span keeps its size when nothing is written.
    std::span<std::uint8_t> tight = std::span(area).first(hex(c.prefix).size() - 1);
    EXPECT_FALSE(write_session_prefix(VarInt::from_checked(c.session_id), tight));
    EXPECT_EQ(tight.size(), hex(c.prefix).size() - 1);
    auto got = split(framed);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->session_id, c.session_id);
    EXPECT_EQ(got->prefix_size, hex(c.prefix).size());
    EXPECT_EQ(to_hex(got->body), "01 00 90 80");
    // The body is a slice of the received buffer.
    EXPECT_EQ(got->body.data(), framed.data() + got->prefix_size);
  }
}

TEST(FramingTest, ALongerFormOfASmallIdIsRead) {
  // 40 05 holds 5 in the two-byte form; split accepts it rather than requiring the shortest form.
  auto got = split(Bytes::from_vector(hex("40 05 02")));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->session_id, 5u);
  EXPECT_EQ(to_hex(got->body), "02");
}

TEST(FramingTest, APrefixThatIsCutShortIsInvalid) {
  for (const char* h : {"", "40", "80 00 00", "C0 00 00 00 00 00 00"}) {
    SCOPED_TRACE(h);
    auto got = split(Bytes::from_vector(hex(h)));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), DeserializationErrorKind::Invalid);
    EXPECT_EQ(got.error().text(), "session prefix cut short");
  }
}

TEST(FramingTest, AnEmptyBodyIsNoPrefixError) {
  auto got = split(Bytes::from_vector(hex("40 40")));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->session_id, 64u);
  EXPECT_TRUE(got->body.empty());
}

}  // namespace
}  // namespace ruvo_common::datagram
