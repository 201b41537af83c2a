/*
 * Checks HelloRoom in three directions: MessagePack writing, reading from a parsed JSON value, and
 * writing back to JSON. Written bytes are checked either exactly or through msgpack-cxx as an
 * independent reader. That pins field order and presence without depending on this library's own
 * decoder. Reading goes through json::parse first and HelloRoom::from_json second, which is why
 * these error texts carry no line or column. The last test covers how structured user data maps
 * onto JSON when its keys or values have no direct JSON form.
 */
#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <ruvo_common/api/ruvo/room/hello.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/write.hpp>

namespace ruvo_common::api::ruvo::room {
namespace {

std::vector<std::uint8_t> bytes_of(const HelloRoom& h) {
  std::vector<std::uint8_t> out;
  msgpack::Writer w(out);
  h.write_msgpack(w);
  return out;
}

// The written bytes as msgpack-cxx (an independent reader) sees them, in its JSON-like text.
std::string independent_view(const std::vector<std::uint8_t>& bytes) {
  std::size_t end = 0;
  // unpack sets end to the number of bytes it consumed, so the check below catches trailing bytes
  // after the record.
  auto handle = ::msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size(), end);
  EXPECT_EQ(end, bytes.size());
  std::ostringstream out;
  out << handle.get();
  return out.str();
}

HelloRoom read_hello(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  auto h = HelloRoom::from_json(*v);
  EXPECT_TRUE(h) << text << ": " << h.error().text();
  return h ? *h : HelloRoom{};
}

std::string hello_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error().text();
  auto h = HelloRoom::from_json(*v);
  // Returns the JSON parse error if there is one, "read" on success, and otherwise the conversion
  // error.
  return h ? "read" : h.error().text();
}

HelloRoom hello(std::string token, std::optional<std::string> room_id = std::nullopt,
                UserData user_data = UserData()) {
  HelloRoom h;
  h.token = std::move(token);
  h.room_id = std::move(room_id);
  h.user_data = std::move(user_data);
  return h;
}

position::Position pos(int channel, float x, float y, float z) {
  return position::Position::from_f32(*channel::Channel::from_number(channel), x, y, z);
}

TEST(HelloRoom, TokenOnly) {
  HelloRoom h = hello("t");
  // Only the token is present, so the map has one entry (0x81); absent optional fields are not
  // written at all.
  EXPECT_EQ(bytes_of(h),
            (std::vector<std::uint8_t>{0x81, 0xA5, 't', 'o', 'k', 'e', 'n', 0xA1, 't'}));
  EXPECT_EQ(json::write(*h.to_json()), R"({"token":"t"})");
}

TEST(HelloRoom, EmptyAndPresentFields) {
  // Presence is what counts: an empty room_id and a nil user_data are both written, and nil shows
  // up as JSON null.
  HelloRoom empty_room = hello("t", "");
  EXPECT_EQ(independent_view(bytes_of(empty_room)), R"({"token":"t","room_id":""})");
  HelloRoom nil_data = hello("t", std::nullopt, UserData::structured(msgpack::Value::nil()));
  EXPECT_EQ(independent_view(bytes_of(nil_data)), R"({"token":"t","user_data":null})");
  EXPECT_EQ(json::write(*nil_data.to_json()), R"({"token":"t","user_data":null})");
  HelloRoom binary = hello("t", std::nullopt, UserData::binary(Bytes::copy_from("\x01\x02")));
  // Binary user data appears in JSON as an array of byte values.
  EXPECT_EQ(json::write(*binary.to_json()), R"({"token":"t","user_data":[1,2]})");
}

TEST(HelloRoom, EveryField) {
  // Keys arrive out of order and include an unknown "ignored" key; y and z use the array form of a
  // coordinate.
  HelloRoom h = read_hello(R"({"platform_identifiers": ["linux-x86_64", "vesk-2.0.0"],
      "positions": [{"x": {"bits": 16}, "y": [-8], "z": [0], "channel": 2}],
      "channel_masks": [[1, 3]], "parameters": {"b": 1, "a": -1.5}, "user_data": {"n": 1},
      "room_id": "room", "token": "tok", "ignored": {"deep": [1]}})");
  auto bytes = bytes_of(h);
  // 0x87 is a seven-entry map. The unknown key is dropped, and the fields come out in a fixed
  // order unrelated to the input order.
  ASSERT_EQ(bytes[0], 0x87);
  EXPECT_EQ(
      independent_view(bytes),
      R"({"token":"tok","room_id":"room","user_data":{"n":1},"parameters":{"a":-1.5,"b":1},)"
      R"("channel_masks":[[1,3]],"positions":[{"x":{"bits":16},"y":{"bits":-8},"z":{"bits":0},)"
      R"("channel":2}],"platform_identifiers":["linux-x86_64","vesk-2.0.0"]})");
  // Parameters: "a" first, as a float64, then "b" as the fixint 1.
  const std::vector<std::uint8_t> params{0xAA, 'p', 'a',  'r',  'a', 'm',  'e',  't',  'e',
                                         'r',  's', 0x82, 0xA1, 'a', 0xCB, 0xBF, 0xF8, 0,
                                         0,    0,   0,    0,    0,   0xA1, 'b',  0x01};
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), params.begin(), params.end()), bytes.end());
  const std::vector<std::uint8_t> masks{0x91, 0x92, 0x01, 0x03};
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), masks.begin(), masks.end()), bytes.end());
  // Coordinates with bits 16, -8 and 0 compare equal to from_f32 of 1.0, -0.5 and 0 on channel 2.
  EXPECT_EQ(h.positions, std::vector{pos(2, 1.0f, -0.5f, 0)});

  // to_json sorts keys alphabetically, both at the top level and inside each position, unlike the
  // MessagePack field order.
  EXPECT_EQ(json::write(*h.to_json()),
            R"({"channel_masks":[[1,3]],"parameters":{"a":-1.5,"b":1},)"
            R"("platform_identifiers":["linux-x86_64","vesk-2.0.0"],)"
            R"("positions":[{"channel":2,"x":{"bits":16},"y":{"bits":-8},"z":{"bits":0}}],)"
            R"("room_id":"room","token":"tok","user_data":{"n":1}})");
}

TEST(HelloRoom, ArrayForm) {
  // Arrays of two and six elements read, with missing trailing fields left at their defaults.
  // Zero, one and eight elements fail, each with the text shown.
  HelloRoom h = read_hello(R"(["tok", null])");
  EXPECT_EQ(h, hello("tok"));
  HelloRoom six = read_hello(R"(["tok", "r", [1, 2], {"k": true}, [[0, 1]], []])");
  EXPECT_EQ(six.room_id, "r");
  EXPECT_TRUE(six.user_data.is_structured());
  EXPECT_EQ(six.channel_masks.size(), 1u);
  EXPECT_TRUE(six.platform_identifiers.empty());
  EXPECT_EQ(hello_error(R"(["tok"])"),
            "invalid length 1, expected struct HelloRoom with 7 elements");
  EXPECT_EQ(hello_error(R"([])"), "invalid length 0, expected struct HelloRoom with 7 elements");
  EXPECT_EQ(hello_error(R"(["t", null, null, {}, [], [], [], 8])"),
            "invalid length 8, expected 7 elements in sequence");
}

TEST(HelloRoom, ReadingErrors) {
  struct Case {
    std::string_view json, error;
  };
  const Case cases[] = {
      {R"({"room_id": "r"})", "missing field `token`"},
      {R"({"token": "a", "token": "b"})", "duplicate field `token`"},
      {R"({"token": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"token": "t", "room_id": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"token": "t", "parameters": []})", "invalid type: sequence, expected a map"},
      {R"({"token": "t", "channel_masks": {}})", "invalid type: map, expected a sequence"},
      {R"({"token": "t", "channel_masks": [[1]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"token": "t", "channel_masks": [[1, 3, 5]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"token": "t", "channel_masks": [[-1, 3]]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"token": "t", "channel_masks": [[1.5, 3]]})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"token": "t", "channel_masks": [[4294967296, 3]]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"token": "t", "channel_masks": [5]})",
       "invalid type: integer `5`, expected a tuple of size 2"},
      {R"({"token": "t", "positions": [[[0],[0],[0],64]]})", "invalid channel"},
      {R"({"token": "t", "platform_identifiers": [1]})",
       "invalid type: integer `1`, expected a string"},
      {R"("tok")", "invalid type: string \"tok\", expected struct HelloRoom"},
  };
  for (const Case& c : cases) EXPECT_EQ(hello_error(c.json), c.error) << c.json;
  // A null room_id reads as absent. Duplicate keys inside parameters keep the last value, while a
  // duplicate top-level field such as token is an error.
  EXPECT_EQ(read_hello(R"({"token": "t", "room_id": null})").room_id, std::nullopt);
  EXPECT_EQ(read_hello(R"({"token": "t", "parameters": {"k": 1, "k": 2}})").parameters,
            (json::Object{{"k", 2}}));
}

TEST(HelloRoom, JsonImageOfUserData) {
  auto with = [](msgpack::Value v) {
    // Returns the written JSON, or the conversion error prefixed with "error: ".
    HelloRoom h = hello("t", std::nullopt, UserData::structured(std::move(v)));
    auto j = h.to_json();
    return j ? json::write(*j) : "error: " + j.error().text();
  };
  using V = msgpack::Value;
  // Integer keys become strings. Nil and binary keys are errors, and a NaN float key gets its own
  // error.
  EXPECT_EQ(with(V::map({{V::integer(2), V::string("x")}})),
            R"({"token":"t","user_data":{"2":"x"}})");
  EXPECT_EQ(with(V::map({{V::nil(), V::string("x")}})), "error: key must be a string");
  EXPECT_EQ(with(V::map({{V::binary({1}), V::nil()}})), "error: key must be a string");
  EXPECT_EQ(with(V::map({{V::f64(NAN), V::nil()}})),
            "error: float key must be finite (got NaN or +/-inf)");
  // The boolean key true and the string key "true" collide, and the later entry survives; the
  // float key 1.5 becomes "1.5".
  EXPECT_EQ(with(V::map({{V::boolean(true), V::integer(1)},
                         {V::f64(1.5), V::integer(2)},
                         {V::string("true"), V::integer(3)}})),
            R"({"token":"t","user_data":{"1.5":2,"true":3}})");
  // Non-finite floats become null. A string that is not valid UTF-8 becomes its byte values,
  // binary becomes its bytes, and an ext value becomes a pair of type and bytes.
  EXPECT_EQ(with(V::array({V::f32(0.5f), V::f64(INFINITY), V::string("\xFF"), V::binary({7}),
                           V::ext(5, {1, 2}), V::integer(-3), V::boolean(false)})),
            R"({"token":"t","user_data":[0.5,null,[255],[7],[5,[1,2]],-3,false]})");
}

}  // namespace
}  // namespace ruvo_common::api::ruvo::room
