/*
 * Pins the exact bytes that Writer and the encode_*_header helpers produce. Each case writes into
 * a fresh vector through written_by and compares the result as hex text. The cases check that
 * integers, strings, binaries, arrays, maps and ext values move to the next larger form exactly at
 * each limit, and that chained calls build a nested record.
 */
#include <gtest/gtest.h>

#include <limits>
#include <ruvo_common/msgpack/writer.hpp>
#include <string>

#include "msgpack/hex.hpp"

namespace ruvo_common::msgpack {
namespace {

using testing::hex;
using testing::to_hex;

// name labels a failing case in the test output.
struct Case {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string expected;
};

std::vector<std::uint8_t> written_by(auto&& write) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  write(w);
  return out;
}

TEST(WriterTest, SmallestFormsAtEveryBoundary) {
  const auto u = [](std::uint64_t v) { return written_by([&](Writer& w) { w.uint(v); }); };
  // For non-negative values sint uses the unsigned forms, so 200 gives CC C8. Negative fixints
  // reach down to -32, and -33 needs D0.
  const auto s = [](std::int64_t v) { return written_by([&](Writer& w) { w.sint(v); }); };
  // encode_u32_fixed keeps the five-byte CE form even for a value as small as 5.
  const Case cases[] = {
      {"u0", u(0), "00"},
      {"u127", u(127), "7F"},
      {"u128", u(128), "CC 80"},
      {"u255", u(255), "CC FF"},
      {"u256", u(256), "CD 01 00"},
      {"u65535", u(65535), "CD FF FF"},
      {"u65536", u(65536), "CE 00 01 00 00"},
      {"u2^32-1", u(0xFFFFFFFFu), "CE FF FF FF FF"},
      {"u2^32", u(0x100000000u), "CF 00 00 00 01 00 00 00 00"},
      {"s16", s(16), "10"},
      {"s200", s(200), "CC C8"},
      {"s-1", s(-1), "FF"},
      {"s-8", s(-8), "F8"},
      {"s-32", s(-32), "E0"},
      {"s-33", s(-33), "D0 DF"},
      {"s-128", s(-128), "D0 80"},
      {"s-129", s(-129), "D1 FF 7F"},
      {"s-32768", s(-32768), "D1 80 00"},
      {"s-32769", s(-32769), "D2 FF FF 7F FF"},
      {"s-2^31", s(-2147483648LL), "D2 80 00 00 00"},
      {"s-2^31-1", s(-2147483649LL), "D3 FF FF FF FF 7F FF FF FF"},
      {"s-min", s(std::numeric_limits<std::int64_t>::min()), "D3 80 00 00 00 00 00 00 00"},
      {"f64 1.0", written_by([](Writer& w) { w.f64(1.0); }), "CB 3F F0 00 00 00 00 00 00"},
      {"f64 -1.5", written_by([](Writer& w) { w.f64(-1.5); }), "CB BF F8 00 00 00 00 00 00"},
      {"f32 1.0", written_by([](Writer& w) { w.f32(1.0f); }), "CA 3F 80 00 00"},
      {"nil bools", written_by([](Writer& w) { w.nil().boolean(false).boolean(true); }),
       "C0 C2 C3"},
      {"u32 fixed", written_by([](Writer& w) { w.raw(encode_u32_fixed(5).span()); }),
       "CE 00 00 00 05"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.expected) << c.name;
}

TEST(WriterTest, LengthHeadersSwitchFormsAtTheirLimits) {
  // The payload is n bytes long, so dropping n bytes from the end leaves only the header.
  const auto str_head = [](std::size_t n) {
    auto out = written_by([&](Writer& w) { w.str(std::string(n, 'a')); });
    return to_hex(std::span(out).first(out.size() - n));
  };
  const auto bin_head = [](std::size_t n) {
    auto out = written_by([&](Writer& w) { w.bin(std::vector<std::uint8_t>(n, 1)); });
    return to_hex(std::span(out).first(out.size() - n));
  };
  const auto head = [](Encoded e) { return to_hex(e.span()); };
  EXPECT_EQ(str_head(0), "A0");
  EXPECT_EQ(str_head(31), "BF");
  EXPECT_EQ(str_head(32), "D9 20");
  EXPECT_EQ(str_head(255), "D9 FF");
  EXPECT_EQ(str_head(256), "DA 01 00");
  EXPECT_EQ(str_head(65536), "DB 00 01 00 00");
  EXPECT_EQ(bin_head(0), "C4 00");
  EXPECT_EQ(bin_head(255), "C4 FF");
  EXPECT_EQ(bin_head(256), "C5 01 00");
  EXPECT_EQ(bin_head(65536), "C6 00 01 00 00");
  // 15 is the largest count with a one-byte header; 16 moves to the three-byte form.
  EXPECT_EQ(head(encode_array_header(15)), "9F");
  EXPECT_EQ(head(encode_array_header(16)), "DC 00 10");
  EXPECT_EQ(head(encode_array_header(65536)), "DD 00 01 00 00");
  EXPECT_EQ(head(encode_map_header(15)), "8F");
  EXPECT_EQ(head(encode_map_header(16)), "DE 00 10");
  // 70000 is 0x11170, which needs the four-byte count field.
  EXPECT_EQ(head(encode_map_header(70000)), "DF 00 01 11 70");
  // Payloads of 1 and 16 bytes use fixext forms, where the marker is followed only by the type; a
  // type of -1 is written as FF. Other sizes put the length before the type, as in C7 03 07.
  EXPECT_EQ(head(encode_ext_header(7, 1)), "D4 07");
  EXPECT_EQ(head(encode_ext_header(-1, 16)), "D8 FF");
  EXPECT_EQ(head(encode_ext_header(7, 3)), "C7 03 07");
  EXPECT_EQ(head(encode_ext_header(7, 256)), "C8 01 00 07");
  EXPECT_EQ(head(encode_ext_header(7, 65536)), "C9 00 01 00 00 07");
}

TEST(WriterTest, RecordShapedOutput) {
  // {"Ping": {"id": 7}}
  auto out =
      written_by([](Writer& w) { w.map_header(1).str("Ping").map_header(1).str("id").uint(7); });
  // The writer calls chain, and each map header gives its entry count rather than a byte length.
  EXPECT_EQ(out, hex("81 A4 50 69 6E 67 81 A2 69 64 07"));
}

}  // namespace
}  // namespace ruvo_common::msgpack
