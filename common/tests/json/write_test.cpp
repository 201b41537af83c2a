/*
 * Tests the JSON writer. It checks float formatting, including a randomized round trip through
 * parse that must restore every finite double bit for bit. It also checks the output for values
 * JSON cannot hold, escaping, key order with sort_keys and sorted_unique, and that integers and
 * floats stay distinct.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/write.hpp>

namespace ruvo_common::json {
namespace {

// Whole floats keep ".0", and exponents carry a sign and at least two digits, as in 1e-05.
// 9007199254740993 is not a double, so it rounds to 2^53, which is 9007199254740992.
TEST(JsonWrite, FloatsUseTheShortestTextThatReadsBack) {
  EXPECT_EQ(format_f64(1.0), "1.0");
  EXPECT_EQ(format_f64(-0.0), "-0.0");
  EXPECT_EQ(format_f64(0.1), "0.1");
  EXPECT_EQ(format_f64(100.0), "100.0");
  EXPECT_EQ(format_f64(1e20), "1e+20");
  EXPECT_EQ(format_f64(5e-324), "5e-324");
  EXPECT_EQ(format_f64(1.7e9), "1700000000.0");
  EXPECT_EQ(format_f64(1e16), "1e+16");
  EXPECT_EQ(format_f64(9007199254740993.0), "9007199254740992.0");
  EXPECT_EQ(format_f64(1.5e-7), "1.5e-07");
  EXPECT_EQ(format_f64(0.0001), "0.0001");
  EXPECT_EQ(format_f64(1e-5), "1e-05");
  EXPECT_EQ(format_f64(-123.456), "-123.456");
  EXPECT_EQ(format_f64(1.7976931348623157e308), "1.7976931348623157e+308");
  // Random 64-bit patterns read as doubles reach subnormals and extreme exponents. NaN and
  // infinity patterns are skipped because they write as null.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    auto back = parse(write(Value(d)));
    ASSERT_TRUE(back.has_value()) << format_f64(d);
    ASSERT_TRUE(back->is_float());
    double r = back->as_f64();
    // memcmp is used instead of == so that -0.0 and 0.0 are told apart.
    ASSERT_EQ(std::memcmp(&d, &r, sizeof d), 0) << format_f64(d);
  }
}

TEST(JsonWrite, NeverFailsOnValuesJsonCannotHold) {
  Array values{Value(std::numeric_limits<double>::quiet_NaN()),
               Value(std::numeric_limits<double>::infinity()),
               Value(-std::numeric_limits<double>::infinity()),
               Value(std::string("a\xFF"
                                 "b")),
               Value(std::string("\xE2\x82"))};
  // Non-finite floats become null, and invalid UTF-8 becomes U+FFFD (EF BF BD). The truncated
  // "\xE2\x82" becomes two replacements.
  EXPECT_EQ(write(Value(values)),
            "[null,null,null,\"a\xEF\xBF\xBD"
            "b\",\"\xEF\xBF\xBD\xEF\xBF\xBD\"]");
}

// Only the quote, the backslash and controls below 0x20 are escaped, with lowercase hex. DEL, the
// slash and UTF-8 pass through unchanged.
TEST(JsonWrite, EscapesWhatJsonRequires) {
  EXPECT_EQ(write(Value("q\"b\\n\n\t\x01\x1F\x7F/\xC3\xA9")),
            "\"q\\\"b\\\\n\\n\\t\\u0001\\u001f\x7F/\xC3\xA9\"");
  EXPECT_EQ(write(Value(std::string("\0", 1))), "\"\\u0000\"");
}

TEST(JsonWrite, SortedKeysAreInByteOrderWithTheLastRepeatWinning) {
  Object o{{"b", 1}, {"\xC3\xA9", 2}, {"B", 3}, {"a", 4}, {"b", 5}};
  EXPECT_EQ(write(Value(o)), "{\"b\":1,\"\xC3\xA9\":2,\"B\":3,\"a\":4,\"b\":5}");
  // sort_keys orders keys by bytes, so "B" (0x42) comes before "a" and the two-byte é comes last.
  // Of the two "b" keys, the later value 5 is kept.
  EXPECT_EQ(write(Value(o), {.sort_keys = true}), "{\"B\":3,\"a\":4,\"b\":5,\"\xC3\xA9\":2}");
  EXPECT_EQ(write(Value(sorted_unique(o))), "{\"B\":3,\"a\":4,\"b\":5,\"\xC3\xA9\":2}");
  // find also yields the last repeat's value, 5 rather than 1, and nullptr when the key is absent.
  EXPECT_EQ(*find(o, "b"), Value(5));
  EXPECT_EQ(find(o, "c"), nullptr);
}

TEST(JsonWrite, IntegersAndFloatsStayApart) {
  EXPECT_EQ(write(Value(Array{1, -1, 1.0, -1.0, std::uint64_t{18446744073709551615ull},
                              std::int64_t{INT64_MIN}})),
            "[1,-1,1.0,-1.0,18446744073709551615,-9223372036854775808]");
  EXPECT_NE(Value(1), Value(1.0));
  // Signed and unsigned integers compare by value, so -0 equals 0u, while 1 and 1.0 differ by
  // kind.
  EXPECT_EQ(Value(-0), Value(0u));
}

}  // namespace
}  // namespace ruvo_common::json
