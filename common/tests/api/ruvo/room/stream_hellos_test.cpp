/*
 * Checks the MessagePack forms of the stream hellos: UniHello and BidiHello as written, and
 * UniHello and BidiHelloResponse as read. build runs a writer callback into a fresh buffer. uni
 * and response decode those bytes and reduce the outcome to a short string, so each case is one
 * line of writer calls and one expected text. The reading tables show that decoding accepts more
 * than writing produces: variants by name or index, struct bodies as maps or arrays, field keys by
 * name or index, and unknown fields skipped. Lengths, duplicates and integer ranges are still
 * checked, with exact error texts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <msgpack.hpp>
#include <ruvo_common/api/ruvo/room/stream_hellos.hpp>

namespace ruvo_common::api::ruvo::room {
namespace {

using W = msgpack::Writer;

std::vector<std::uint8_t> build(const std::function<void(W&)>& f) {
  std::vector<std::uint8_t> out;
  W w(out);
  f(w);
  return out;
}

std::string response(const std::function<void(W&)>& f) {
  auto r = BidiHelloResponse::decode(build(f));
  if (!r) return "error: " + r.error().text();
  if (std::holds_alternative<BidiHelloResponse::Ok>(r->answer)) return "Ok";
  // Any decoded answer that is not Ok is shown as Rejected with its message.
  return "Rejected " + std::get<BidiHelloResponse::Rejected>(r->answer).message;
}

std::string uni(const std::function<void(W&)>& f) {
  auto r = UniHello::decode(build(f));
  if (!r) return "error: " + r.error().text();
  // Fields are printed in the order address, priority, label.
  return "Socket " + std::to_string(r->socket.address.value) + " " +
         std::to_string(r->socket.priority) + " " + std::to_string(r->socket.label);
}

TEST(UniHello, WrittenFormAndRoundTrip) {
  // Address 5, priority 0 and label -1 each fit in one byte, with -1 written as the negative
  // fixint 0xFF.
  UniHello hello{HelloSocket{SocketAddress(5), 0, -1}};
  auto bytes = build([&](W& w) { hello.write_msgpack(w); });
  std::vector<std::uint8_t> expected{0x81, 0xA6};
  for (char c : std::string_view("Socket")) expected.push_back(static_cast<std::uint8_t>(c));
  expected.push_back(0x83);
  for (auto [key, value] : {std::pair<std::string_view, std::uint8_t>{"address", 0x05},
                            {"priority", 0x00},
                            {"label", 0xFF}}) {
    // 0xA0 | length is a fixstr header, which works here because every key is shorter than 32
    // bytes.
    expected.push_back(static_cast<std::uint8_t>(0xA0 | key.size()));
    expected.insert(expected.end(), key.begin(), key.end());
    expected.push_back(value);
  }
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(UniHello::decode(bytes), hello);

  // Edge values: the largest integer a double holds exactly, the full u64 range, both i32 limits,
  // -33 just below the negative fixint range, and a label past 16 bits.
  for (HelloSocket s : {HelloSocket{SocketAddress((1ull << 53) - 1), INT32_MIN, INT32_MAX},
                        HelloSocket{SocketAddress(UINT64_MAX), -33, 70000}}) {
    auto b = build([&](W& w) { UniHello{s}.write_msgpack(w); });
    EXPECT_EQ(UniHello::decode(b), UniHello{s});
    // An independent reader sees the same record.
    auto handle = ::msgpack::unpack(reinterpret_cast<const char*>(b.data()), b.size());
    // msgpack-cxx converts the record into nested std::map values, so fields are compared by name,
    // not by position.
    auto map = handle.get().as<std::map<std::string, std::map<std::string, ::msgpack::object>>>();
    EXPECT_EQ(map["Socket"]["address"].as<std::uint64_t>(), s.address.value);
    EXPECT_EQ(map["Socket"]["priority"].as<std::int64_t>(), s.priority);
    EXPECT_EQ(map["Socket"]["label"].as<std::int64_t>(), s.label);
  }
}

TEST(UniHello, ReadingForms) {
  struct Case {
    std::function<void(W&)> bytes;
    std::string_view result;
  };
  // Decoding accepts variant index 0 for Socket and an array body read in the order address,
  // priority, label. The later cases check i32 range even for values written unsigned. They also
  // give different texts for short and long arrays, reject a bare variant name as a unit variant,
  // treat names as case-sensitive and require an enum map of exactly one entry.
  const Case cases[] = {
      {[](W& w) { w.map_header(1).uint(0).array_header(3).uint(1).sint(-2).uint(3); },
       "Socket 1 -2 3"},
      {[](W& w) {
         // The unknown "note" field is skipped, and integer keys 2 and 0 select label and address
         // by index. The result is address 9, priority 4, label 7.
         w.map_header(1).str("Socket").map_header(4).str("note").array_header(1).nil();
         w.uint(2).sint(7).uint(0).uint(9).str("priority").uint(4);
       },
       "Socket 9 4 7"},
      {[](W& w) {
         // Without label the body fails, even though address and priority are present.
         w.map_header(1).str("Socket").map_header(2).str("address").uint(1).str("priority").uint(2);
       },
       "error: missing field `label`"},
      {[](W& w) {
         // Repeating address is an error rather than last-wins.
         w.map_header(1)
             .str("Socket")
             .map_header(3)
             .str("address")
             .uint(1)
             .str("address")
             .uint(1)
             .str("label")
             .uint(1);
       },
       "error: duplicate field `address`"},
      {[](W& w) { w.map_header(1).str("Socket").array_header(3).uint(1).uint(1ull << 31).uint(0); },
       "error: invalid value: integer `2147483648`, expected i32"},
      {[](W& w) { w.map_header(1).str("Socket").array_header(3).uint(1).sint(INT32_MIN).uint(0); },
       "Socket 1 -2147483648 0"},
      {[](W& w) { w.map_header(1).str("Socket").array_header(2).uint(1).uint(1); },
       "error: invalid length 2, expected struct HelloSocket with 3 elements"},
      {[](W& w) { w.map_header(1).str("Socket").array_header(4).uint(1).uint(1).uint(1).uint(1); },
       "error: array had incorrect length, expected 3"},
      {[](W& w) { w.map_header(1).str("Socket").array_header(3).sint(-1).uint(1).uint(1); },
       "error: invalid value: integer `-1`, expected u64"},
      {[](W& w) { w.map_header(1).str("Socket").array_header(3).str("1").uint(1).uint(1); },
       "error: the type decoded isn't match with the expected one"},
      {[](W& w) { w.map_header(1).str("Socket").array_header(3).uint(1).f64(1.0).uint(1); },
       "error: invalid type: floating point `1.0`, expected i32"},
      {[](W& w) { w.map_header(1).str("Socket").uint(1); },
       "error: invalid type: integer `1`, expected struct HelloSocket"},
      {[](W& w) { w.str("Socket"); },
       "error: invalid type: unit variant, expected newtype variant"},
      {[](W& w) { w.map_header(1).uint(1).map_header(0); },
       "error: invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {[](W& w) { w.map_header(1).str("socket").map_header(0); },
       "error: unknown variant `socket`, expected `Socket`"},
      {[](W& w) { w.map_header(0); }, "error: enum map had incorrect length 0, expected 1"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(uni(cases[i].bytes), cases[i].result) << i;
  }
}

TEST(BidiHelloResponse, ReadingForms) {
  struct Case {
    std::function<void(W&)> bytes;
    std::string_view result;
  };
  // Ok takes an empty map, an empty array or variant index 0; index 1 is Rejected, whose message
  // may come from a map, an array or binary bytes. A nil field key, a wrong-length array, a
  // duplicate field, bytes left after the value and enum maps with other than one entry all fail.
  const Case cases[] = {
      {[](W& w) { w.map_header(1).str("Ok").map_header(0); }, "Ok"},
      {[](W& w) { w.map_header(1).str("Ok").array_header(0); }, "Ok"},
      {[](W& w) { w.map_header(1).uint(0).map_header(0); }, "Ok"},
      {[](W& w) {
         // Unknown fields in the Ok body are skipped whatever their value.
         w.map_header(1).str("Ok").map_header(1).str("anything").array_header(2).uint(1).uint(2);
       },
       "Ok"},
      {[](W& w) { w.map_header(1).str("Ok").map_header(1).nil().uint(1); },
       "error: invalid type: unit value, expected field identifier"},
      {[](W& w) { w.map_header(1).str("Ok").array_header(1).uint(1); },
       "error: array had incorrect length, expected 0"},
      {[](W& w) { w.map_header(1).str("Rejected").map_header(1).str("message").str("full"); },
       "Rejected full"},
      {[](W& w) { w.map_header(1).str("Rejected").array_header(1).str("full"); }, "Rejected full"},
      {[](W& w) {
         // Index 1 selects Rejected, and the binary value is accepted as the message text.
         w.map_header(1).uint(1).array_header(1).bin(std::vector<std::uint8_t>{'o', 'k'});
       },
       "Rejected ok"},
      {[](W& w) { w.map_header(1).str("Rejected").map_header(0); },
       "error: missing field `message`"},
      {[](W& w) { w.map_header(1).str("Rejected").array_header(0); },
       "error: invalid length 0, expected struct variant BidiHelloResponse::Rejected with 1 "
       "element"},
      {[](W& w) { w.map_header(1).str("Rejected").array_header(2).str("a").str("b"); },
       "error: array had incorrect length, expected 1"},
      {[](W& w) {
         // Repeating message is an error rather than last-wins.
         w.map_header(1)
             .str("Rejected")
             .map_header(2)
             .str("message")
             .str("a")
             .str("message")
             .str("b");
       },
       "error: duplicate field `message`"},
      {[](W& w) { w.str("Ok"); }, "error: invalid type: unit variant, expected struct variant"},
      {[](W& w) { w.map_header(0); }, "error: enum map had incorrect length 0, expected 1"},
      {[](W& w) { w.map_header(2).str("Ok").map_header(0).str("Rejected").map_header(0); },
       "error: enum map had incorrect length 2, expected 1"},
      {[](W& w) { w.map_header(1).uint(2).map_header(0); },
       "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {[](W& w) { w.map_header(1).str("ok").map_header(0); },
       "error: unknown variant `ok`, expected `Ok` or `Rejected`"},
      {[](W& w) { w.map_header(1).sint(-1).map_header(0); },
       "error: invalid type: integer `-1`, expected variant identifier"},
      {[](W& w) { w.map_header(1).str("Ok").map_header(0).nil(); }, "error: trailing bytes"},
      {[](W& w) { w.map_header(1).str("Ok").nil(); },
       "error: invalid type: unit value, expected struct variant BidiHelloResponse::Ok"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(response(cases[i].bytes), cases[i].result) << i;
  }
}

TEST(BidiHelloResponse, NestingLimitCountsSkippedValues) {
  auto nested = [](int depth) {
    return build([&](W& w) {
      // The arrays hang under the unknown key "x", so they are skipped rather than read, yet each
      // still counts toward the limit.
      w.map_header(1).str("Ok").map_header(1).str("x");
      for (int i = 0; i < depth; ++i) w.array_header(1);
      w.nil();
    });
  };
  // The enum map and the Ok body are two containers already.
  EXPECT_TRUE(BidiHelloResponse::decode(nested(1021)));
  auto deep = BidiHelloResponse::decode(nested(1022));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "depth limit exceeded");
}

TEST(BidiHello, WrapsTheJoinHello) {
  HelloRoom hello;
  hello.token = "t";
  // BidiHello writes a one-entry map keyed "Room" whose value is the same HelloRoom bytes as in
  // the token-only case.
  auto bytes = build([&](W& w) { BidiHello{hello}.write_msgpack(w); });
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x81, 0xA4, 'R', 'o', 'o', 'm', 0x81, 0xA5, 't', 'o',
                                              'k', 'e', 'n', 0xA1, 't'}));
}

}  // namespace
}  // namespace ruvo_common::api::ruvo::room
