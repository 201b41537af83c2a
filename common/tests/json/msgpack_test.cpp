#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ruvo_common/json/msgpack.hpp>
#include <ruvo_common/json/write.hpp>
#include <ruvo_common/msgpack/value.hpp>
#include <string>
#include <vector>

#include "small_stack.hpp"

namespace ruvo_common::json {
namespace {

namespace mp = ruvo_common::msgpack;

std::string as_json(const mp::Value& v) {
  auto j = from_msgpack(v);
  if (!j) return "error: " + j.error().text();
  return write(*j);
}

// The same text written straight from the MessagePack value.
std::string written(const mp::Value& v) {
  std::string out;
  auto w = write_json(out, v);
  if (!w) return "error: " + w.error().text();
  return out;
}

TEST(FromMsgpackTest, EveryKindHasItsJsonForm) {
  const struct {
    mp::Value value;
    const char* json;
  } cases[] = {
      {mp::Value::nil(), "null"},
      {mp::Value::boolean(true), "true"},
      {mp::Value::uinteger(18446744073709551615u), "18446744073709551615"},
      {mp::Value::integer(-5), "-5"},
      {mp::Value::f32(1.5f), "1.5"},
      {mp::Value::f64(std::numeric_limits<double>::quiet_NaN()), "null"},
      {mp::Value::string("h\xC3\xA9"), "\"h\xC3\xA9\""},
      // Not UTF-8, and binaries: their bytes as numbers.
      {mp::Value::string("\xFF\x01"), "[255,1]"},
      {mp::Value::binary({1, 2}), "[1,2]"},
      {mp::Value::ext(-1, {7}), "[-1,[7]]"},
      // Keys: sorted, repeats keep the last, numbers and booleans as their text.
      {mp::Value::map({{mp::Value::string("b"), mp::Value::integer(1)},
                       {mp::Value::integer(2), mp::Value::nil()},
                       {mp::Value::boolean(false), mp::Value::integer(3)},
                       {mp::Value::string("b"), mp::Value::integer(4)}}),
       R"({"2":null,"b":4,"false":3})"},
      {mp::Value::map(
           {{mp::Value::f64(std::numeric_limits<double>::infinity()), mp::Value::nil()}}),
       "error: float key must be finite (got NaN or +/-inf)"},
      {mp::Value::map({{mp::Value::array({}), mp::Value::nil()}}), "error: key must be a string"},
      // A repeated key's earlier value is converted too, so its faults count.
      {mp::Value::map(
           {{mp::Value::string("a"), mp::Value::map({{mp::Value::binary({}), mp::Value::nil()}})},
            {mp::Value::string("a"), mp::Value::integer(1)}}),
       "error: key must be a string"},
      {mp::Value::array({mp::Value::map({{mp::Value::string("z"), mp::Value::binary({0, 10, 200})},
                                         {mp::Value::f32(0.1f), mp::Value::array({})},
                                         {mp::Value::integer(-1), mp::Value::string("\"\n")}}),
                         mp::Value::f64(-0.0), mp::Value::string("")}),
       R"([{"-1":"\"\n","0.1":[],"z":[0,10,200]},-0.0,""])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_json(c.value), c.json) << c.value.debug_string();
    EXPECT_EQ(written(c.value), c.json) << c.value.debug_string();
  }
}

// A large binary is written as its text without a JSON value per byte; the text is appended.
TEST(FromMsgpackTest, WriteJsonAppendsAndWritesLargeBinaries) {
  std::vector<std::uint8_t> bytes(1 << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const auto value =
      mp::Value::map({{mp::Value::string("user_data"), mp::Value::binary(std::move(bytes))}});
  std::string out = "x";
  ASSERT_TRUE(write_json(out, value));
  EXPECT_EQ(out, "x" + as_json(value));
}

// A value at MessagePack's nesting limit converts on a 2 MB stack (the reader and the
// conversion keep their open containers on the heap).
TEST(FromMsgpackTest, DeepValuesNeedLittleStack) {
  std::vector<std::uint8_t> bytes(1023, 0x91);
  bytes.back() = 0x90;
  std::optional<Value> converted;
  ASSERT_TRUE(ruvo_common::testing::run_on_small_stack([&] {
    auto v = mp::decode_value(bytes);
    ASSERT_TRUE(v.has_value());
    auto j = from_msgpack(*v);
    ASSERT_TRUE(j.has_value());
    converted = std::move(*j);
  }));
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(write(*converted), std::string(1023, '[') + std::string(1023, ']'));
  std::string text;
  ASSERT_TRUE(ruvo_common::testing::run_on_small_stack([&] {
    auto v = mp::decode_value(bytes);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(write_json(text, *v));
  }));
  EXPECT_EQ(text, write(*converted));
  EXPECT_EQ(mp::encode_value(to_msgpack(*converted)), bytes);
}

}  // namespace
}  // namespace ruvo_common::json
