/*
 * Tests the wire readers for positions and channel-mask pairs. read_from_text parses a text and
 * applies a record reader; the result is compared with expected values, written back through
 * to_json, or its error text is matched. A position may be given by field names, by numeric string
 * indices, or as a four-element array. Each coordinate is either an object holding bits or a
 * one-element array.
 */
#include <gtest/gtest.h>

#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/wire.hpp>
#include <ruvo_common/json/write.hpp>

namespace ruvo_common::json::wire {
namespace {

// Reduces a read to "ok" or to its error text, for use in the case tables.
template <class Read>
std::string result(std::string_view text, Read read) {
  auto r = read_from_text(text, read);
  return r ? "ok" : r.error().text();
}

TEST(JsonWire, Positions) {
  auto p = read_from_text(R"({"x":{"bits":16},"y":[-8],"z":{"bits":0,"note":1},"channel":2})",
                          read_position);
  ASSERT_TRUE(p) << p.error().text();
  // The read bits 16 and -8 equal from_f32 of 1.0 and -0.5, which shows a factor of 16 between a
  // coordinate's float value and its bits.
  EXPECT_EQ(*p, position::Position::from_f32(*channel::Channel::from_number(2), 1.0f, -0.5f, 0));
  // The written form uses field names, always writes coordinates as objects with bits, puts
  // channel first, and drops the unknown "note" key that z carried.
  EXPECT_EQ(write(to_json(*p)), R"({"channel":2,"x":{"bits":16},"y":{"bits":-8},"z":{"bits":0}})");
  // The keys "0" to "3" stand for x, y, z and channel, and the unknown key "other" is ignored.
  auto indexed = read_from_text(R"({"3":5,"0":[1],"1":[2],"2":[3],"other":null})", read_position);
  ASSERT_TRUE(indexed) << indexed.error().text();
  EXPECT_EQ(indexed->channel.value(), 5);
  EXPECT_EQ(indexed->z.bits, 3);
  EXPECT_EQ(result(R"([[1],[2],[3],63])", read_position), "ok");

  struct Case {
    std::string_view text, error;
  };
  // A "0" key after "x" counts as a duplicate of x, so an index and a name reach the same field.
  // Channel 64 fits in u8 but fails the channel check, while 300 already fails the u8 read.
  const Case cases[] = {
      {R"({"x":[1],"y":[2],"z":[3]})", "missing field `channel` at line 1 column 25"},
      {R"({"x":[1],"y":[2],"z":[3],"channel":1,"x":[1]})",
       "duplicate field `x` at line 1 column 40"},
      {R"({"x":[1],"y":[2],"z":[3],"channel":1,"0":[1]})",
       "duplicate field `x` at line 1 column 40"},
      {R"({"x":[1],"y":[2],"z":[3],"channel":64})", "invalid channel at line 1 column 37"},
      {R"({"x":[1],"y":[2],"z":[3],"channel":300})",
       "invalid value: integer `300`, expected u8 at line 1 column 38"},
      {R"({"x":1,"y":[2],"z":[3],"channel":1})",
       "invalid type: integer `1`, expected struct FixedCoord at line 1 column 6"},
      {R"({"x":{"bits":2147483648},"y":[2],"z":[3],"channel":1})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 23"},
      {R"({"x":[],"y":[2],"z":[3],"channel":1})",
       "invalid length 0, expected struct FixedCoord with 1 element at line 1 column 7"},
      {R"([[1],[2],[3]])",
       "invalid length 3, expected struct Position with 4 elements at line 1 column 13"},
      {R"([[1],[2],[3],1,2])",
       "invalid length 5, expected 4 elements in sequence at line 1 column 17"},
      {R"("p")", "invalid type: string \"p\", expected struct Position at line 1 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(result(c.text, read_position), c.error) << c.text;
}

TEST(JsonWire, ChannelMaskPairs) {
  // The second element takes the full u64 range, while the first is read as a u32 peer id.
  auto pair = read_from_text("[1, 18446744073709551615]", read_channel_mask_pair);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, api::PeerId(1));
  EXPECT_EQ(pair->second.bits, UINT64_MAX);
  EXPECT_EQ(write(to_json(*pair)), "[1,18446744073709551615]");
  struct Case {
    std::string_view text, error;
  };
  // Too few elements report the tuple size, while too many report a sequence length at the column
  // after the closing bracket.
  const Case cases[] = {
      {"[1]", "invalid length 1, expected a tuple of size 2 at line 1 column 3"},
      {"[1,3,5]", "invalid length 3, expected 2 elements in sequence at line 1 column 7"},
      {"[-1,3]", "invalid value: integer `-1`, expected u32 at line 1 column 3"},
      {"[1.5,3]", "invalid type: floating point `1.5`, expected u32 at line 1 column 4"},
      {"[4294967296,3]", "invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
      {"[1,\"3\"]", "invalid type: string \"3\", expected u64 at line 1 column 6"},
      {"{\"a\":1}", "invalid type: map, expected a tuple of size 2 at line 1 column 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(result(c.text, read_channel_mask_pair), c.error) << c.text;
}

}  // namespace
}  // namespace ruvo_common::json::wire
