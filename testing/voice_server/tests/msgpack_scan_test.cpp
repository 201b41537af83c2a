// The server's own MessagePack scanner: value boundaries and the reads the room mode uses.
#include "msgpack_scan.hpp"

#include <gtest/gtest.h>

namespace vesk_test_server::mp {
namespace {

// Narrows each int to char, so values above 127 keep their low eight bits as the raw byte.
std::string b(std::initializer_list<int> bytes) {
  std::string out;
  for (int x : bytes) out.push_back(static_cast<char>(x));
  return out;
}

TEST(ValueEnd, FindsTheEndOfOneValueOrSaysWhyNot) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> end;  // nullopt: incomplete
    // Set when the bytes can never form a value, not merely when they stop too early.
    bool invalid = false;
  };
  // One-entry map: 1 header byte, 5 for the key, 1 for the empty inner map, so the value ends at
  // 7.
  const std::string room = b({0x81, 0xA4, 'R', 'o', 'o', 'm', 0x80});
  // Worked sizes: 0xC8 with length 2 takes 1+2+1+2 = 6 bytes, leaving the trailing byte outside;
  // 0xDE with two entries needs four items after its 3-byte header; 0xD8 takes 1+1+16 = 18.
  std::vector<Case> cases = {
      {room, 7},
      {room + b({0x01}), 7},  // the next value is not part of it
      {room.substr(0, 6), std::nullopt},
      {b({0xC4, 0x05, 1, 2}), std::nullopt},
      {b({0xC4, 0x05, 1, 2, 3, 4, 5}), 7},
      {b({0x92, 0x01}), std::nullopt},
      {b({0xC1}), std::nullopt, true},
      {b({0x91, 0xC1}), std::nullopt, true},
      {b({0xC8, 0x00, 0x02, 0x07, 0xAA, 0xBB, 0x00}), 6},
      {b({0xC9, 0x00, 0x00, 0x00, 0x01, 0x07, 0xAA}), 7},
      {b({0xDE, 0x00, 0x02, 1, 2, 3}), std::nullopt},
      {b({0xDE, 0x00, 0x02, 1, 2, 3, 4}), 7},
      {b({0xCF, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {b({0xD8, 1}) + std::string(16, 'x'), 18},
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto end = value_end(c.bytes);
    if (c.end) {
      ASSERT_TRUE(end);
      EXPECT_EQ(*end, *c.end);
    } else {
      // The assertion stops the case before error() is read from a result that holds a value.
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error(), c.invalid ? ScanError::Invalid : ScanError::Incomplete);
    }
  }
}

TEST(Value, ReadsIntegersInEveryFormWithinTheirRange) {
  EXPECT_EQ(Value(b({0x05})).as_uint(), 5u);
  EXPECT_EQ(Value(b({0xCC, 0xFF})).as_uint(), 255u);
  EXPECT_EQ(Value(b({0xD0, 0x05})).as_uint(), 5u);  // a signed form holding a positive value
  EXPECT_EQ(Value(b({0xFF})).as_uint(), std::nullopt);
  EXPECT_EQ(Value(b({0xFF})).as_int(), -1);
  // The maximum unsigned value fits as_uint but not as_int, which gives nullopt rather than a
  // wrapped negative.
  EXPECT_EQ(Value(b({0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})).as_uint(), UINT64_MAX);
  EXPECT_EQ(Value(b({0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})).as_int(),
            std::nullopt);
  EXPECT_EQ(Value(b({0xCD, 0x01})).as_uint(), std::nullopt);  // cut off
  EXPECT_EQ(Value(b({0xA1, 'x'})).as_uint(), std::nullopt);
}

TEST(Value, MapsGiveTheirEntriesAsSlices) {
  const std::string m = b({0x82, 0xA1, 'a', 0xC4, 0x02, 0xAA, 0xBB, 0xA1, 'b', 0x90});
  Value v(m);
  auto a = v.get("a");
  ASSERT_TRUE(a);
  // bytes() keeps the value's own header; as_bin gives only the payload after it.
  EXPECT_EQ(a->bytes(), b({0xC4, 0x02, 0xAA, 0xBB}));
  EXPECT_EQ(a->as_bin(), b({0xAA, 0xBB}));
  EXPECT_EQ(v.get("b")->as_array()->size(), 0u);
  EXPECT_FALSE(v.get("c"));
  // Binary renders as an object whose "$bin" holds lowercase hex.
  EXPECT_EQ(v.to_json()->dump(), R"({"a":{"$bin":"aabb"},"b":[]})");
  EXPECT_FALSE(Value(b({0x81, 0xA1, 'a'})).as_map());  // value missing
}

TEST(Writer, WritesTheSmallestForms) {
  EXPECT_EQ(Writer().uint(127).bytes(), b({0x7F}));
  EXPECT_EQ(Writer().uint(128).bytes(), b({0xCC, 0x80}));
  // 70000 is above 65535, so the four-byte form holds 0x00011170 big-endian.
  EXPECT_EQ(Writer().uint(70000).bytes(), b({0xCE, 0x00, 0x01, 0x11, 0x70}));
  EXPECT_EQ(Writer().sint(-1).bytes(), b({0xFF}));
  // -33 lies below the one-byte negative range of -32 to -1, so the int8 form holds 0xDF.
  EXPECT_EQ(Writer().sint(-33).bytes(), b({0xD0, 0xDF}));
  // 32 is one past the 31-byte limit of the short string form, so a length byte follows 0xD9.
  EXPECT_EQ(Writer().str(std::string(32, 'x')).bytes().substr(0, 2), b({0xD9, 32}));
  EXPECT_EQ(Writer().map(16).bytes(), b({0xDE, 0x00, 0x10}));
  Writer w;
  ASSERT_TRUE(w.from_json(nlohmann::json::parse(R"({"x": {"$bin": "0102"}, "y": [true, null]})")));
  EXPECT_EQ(w.bytes(), b({0x82, 0xA1, 'x', 0xC4, 2, 1, 2, 0xA1, 'y', 0x92, 0xC3, 0xC0}));
}

}  // namespace
}  // namespace vesk_test_server::mp
