/*
 * Tests for the QPACK field-section decoder. They use only the static table and literals, and also
 * check the Huffman decoding and prefix-integer limits that the decoder relies on. section
 * prepends a zero prefix of required insert count and base. huffman_literal builds a literal line
 * in the form other stacks send, with Huffman-coded strings. Each error case checks the error
 * kind, its text, and whether a cause is attached. Only name and value rule failures carry one.
 */
#include <gtest/gtest.h>

#include <ruvo_common/h3/qpack/decode.hpp>
#include <ruvo_common/h3/qpack/huffman.hpp>

#include "h3/hex.hpp"

namespace ruvo_common::h3::qpack {
namespace {
using test::ascii;
using test::concat;
using test::hexv;

// A prefix of "00 00" means required insert count 0 and base 0. Any nonzero insert count is
// rejected, as the "insert count" case shows.
std::vector<std::uint8_t> section(std::vector<std::uint8_t> lines) {
  return concat(hexv("00 00"), lines);
}

// A literal with literal name, each string Huffman-coded the way other stacks send them.
std::vector<std::uint8_t> huffman_literal(std::string_view name, std::string_view value) {
  // Both strings are Huffman-encoded before the line is assembled, since their encoded lengths go
  // into the prefix bytes.
  std::vector<std::uint8_t> n, v, out;
  huffman_encode(ascii(name), n);
  huffman_encode(ascii(value), v);
  // The name length sits in a 3-bit prefix, so 7 or more would need continuation bytes, which this
  // helper does not write.
  EXPECT_LT(n.size(), 7u);
  EXPECT_LT(v.size(), 127u);
  // 0x20 selects a literal with a literal name and 0x08 marks its name as Huffman-coded. The
  // length goes in the low 3 bits.
  out.push_back(static_cast<std::uint8_t>(0x28 | n.size()));
  out.insert(out.end(), n.begin(), n.end());
  // 0x80 marks the value as Huffman-coded, with its length in the low 7 bits, so it must stay
  // under 127.
  out.push_back(static_cast<std::uint8_t>(0x80 | v.size()));
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

TEST(QpackDecode, EmptySection) {
  auto s = decode_field_section(hexv("00 00"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pseudo, PseudoHeaders{});
  EXPECT_TRUE(s->headers.empty());
}

// Changing the last byte from BF to BE puts a zero bit in the Huffman padding. Padding must be all
// ones, so the section is rejected as malformed.
TEST(QpackDecode, HuffmanValueOfRfc7541) {
  auto s = decode_field_section(hexv("00 00 5F 15 86 A8 EB 10 64 9C BF"));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->headers.size(), 1u);
  EXPECT_EQ(s->headers.get("cache-control"), "no-cache");

  auto bad = decode_field_section(hexv("00 00 5F 15 86 A8 EB 10 64 9C BE"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), QpackErrorKind::Malformed);
  EXPECT_EQ(bad.error().text(), "malformed");
}

TEST(QpackDecode, RequestAsAnotherStackSendsIt) {
  // Static references for the common fields, Huffman literals for the rest.
  std::vector<std::uint8_t> authority;
  huffman_encode(ascii("127.0.0.1:4433"), authority);
  std::vector<std::uint8_t> lines = hexv("D1 D7 50");  // :method GET, :scheme https, :authority
  // 0x80 flags a Huffman-coded value, and its length fits in the 7-bit prefix.
  lines.push_back(static_cast<std::uint8_t>(0x80 | authority.size()));
  lines = concat(lines, authority);
  lines.push_back(0xC1);  // :path /
  lines = concat(lines, huffman_literal("x-test", "value with spaces; and=signs"));
  auto s = decode_field_section(section(lines));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->pseudo.method, "GET");
  EXPECT_EQ(s->pseudo.scheme, "https");
  EXPECT_EQ(s->pseudo.authority, "127.0.0.1:4433");
  EXPECT_EQ(s->pseudo.path, "/");
  EXPECT_EQ(s->headers.get("x-test"), "value with spaces; and=signs");
}

// Each case is a section that must fail, with the expected kind and text.
TEST(QpackDecode, Errors) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> section;
    QpackErrorKind kind;
    const char* text;
  };
  // Some cases are worth noting. "ten continuation bytes" is one more than the integer decoder
  // allows. "huge string length" decodes a length that fits, but far more bytes than remain, so it
  // ends as unexpected end rather than malformed.
  const Case cases[] = {
      {"one byte", hexv("00"), QpackErrorKind::UnexpectedEnd, "unexpected end"},
      {"empty", hexv(""), QpackErrorKind::UnexpectedEnd, "unexpected end"},
      {"insert count", hexv("01 00"), QpackErrorKind::NotSupported, "not supported"},
      {"dynamic indexed", section(hexv("80")), QpackErrorKind::NotSupported, "not supported"},
      {"post-base indexed", section(hexv("10")), QpackErrorKind::NotSupported, "not supported"},
      {"post-base name ref", section(hexv("00")), QpackErrorKind::NotSupported, "not supported"},
      {"dynamic name ref", section(hexv("41 01 61")), QpackErrorKind::NotSupported,
       "not supported"},
      {"static index 99", section(hexv("FF 24")), QpackErrorKind::Malformed, "malformed"},
      {"name ref index 99", section(hexv("5F 54 01 61")), QpackErrorKind::Malformed, "malformed"},
      {"repeated pseudo", section(hexv("D9 D9")), QpackErrorKind::RepeatedPseudoHeader,
       "repeated pseudo-header"},
      {"literal name without value", section(concat(hexv("24"), ascii(":foo"))),
       QpackErrorKind::UnexpectedEnd, "unexpected end"},
      {"unknown pseudo with value", section(concat(concat(hexv("24"), ascii(":foo")), hexv("00"))),
       QpackErrorKind::Malformed, "malformed"},
      {"upper-case name", section(concat(concat(hexv("26"), ascii("Accept")), hexv("00"))),
       QpackErrorKind::InvalidHeaderName, "invalid HTTP header name"},
      {"empty name", section(hexv("20 00")), QpackErrorKind::InvalidHeaderName,
       "invalid HTTP header name"},
      {"space in name", section(concat(concat(hexv("23"), ascii("a b")), hexv("00"))),
       QpackErrorKind::InvalidHeaderName, "invalid HTTP header name"},
      {"newline in value", section(hexv("5F 1D 03 61 0A 62")), QpackErrorKind::InvalidHeaderValue,
       "failed to parse header value"},
      {"value rule before name rule",
       section(concat(concat(hexv("26"), ascii("Accept")), hexv("01 00"))),
       QpackErrorKind::InvalidHeaderValue, "failed to parse header value"},
      {"name ref without value", section(hexv("5F 15")), QpackErrorKind::UnexpectedEnd,
       "unexpected end"},
      {"value cut short", section(hexv("51 05 2F")), QpackErrorKind::UnexpectedEnd,
       "unexpected end"},
      {"index cut short", section(hexv("FF")), QpackErrorKind::UnexpectedEnd, "unexpected end"},
      {"literal name cut short", section(hexv("27 05 61")), QpackErrorKind::UnexpectedEnd,
       "unexpected end"},
      {"bad huffman name", section(hexv("29 FF 00")), QpackErrorKind::Malformed, "malformed"},
      {"ten continuation bytes", section(hexv("FF 80 80 80 80 80 80 80 80 80 00")),
       QpackErrorKind::Malformed, "malformed"},
      {"huge string length", section(hexv("51 7F FF FF FF FF FF FF FF FF 7F")),
       QpackErrorKind::UnexpectedEnd, "unexpected end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = decode_field_section(c.section);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().text(), c.text);
    // Only name and value rule violations carry an underlying cause; structural errors carry none.
    const bool has_cause =
        c.kind == QpackErrorKind::InvalidHeaderName || c.kind == QpackErrorKind::InvalidHeaderValue;
    EXPECT_EQ(s.error().cause() != nullptr, has_cause);
  }
}

// The value bytes are a, tab, 0xE9, space and ~. Tab and bytes at or above 0x80 pass the value
// rules, while the newline in the Errors case does not.
TEST(QpackDecode, FieldRulesAcceptTabAndHighBytes) {
  auto s = decode_field_section(section(hexv("5F 1D 05 61 09 E9 20 7E")));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->headers.get("content-type"), "a\t\xE9 ~");
}

// get_all returns every value for a name in arrival order, whether it came from a static entry or
// a name reference.
TEST(QpackDecode, RepeatedRegularFieldKeepsBothValuesInOrder) {
  // accept: */*, then accept: a (name reference), then accept: application/dns-message
  auto t = decode_field_section(section(hexv("DD 5F 0E 01 61 DE")));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->headers.get_all("accept"),
            (std::vector<std::string_view>{"*/*", "a", "application/dns-message"}));
}

// The 8 FF bytes give 7 one-bits each and the final 7F gives 7 more: 63 one-bits, or 2^63 − 1.
// Adding the saturated 8-bit prefix of 255 gives the expected sum.
TEST(QpackDecode, PrefixIntegerLimits) {
  // Nine continuation bytes are the most; the largest value they carry fits 64 bits.
  const auto bytes = hexv("FF FF FF FF FF FF FF FF 7F");
  Reader r(bytes);
  auto v = decode_prefix_int(0xFF, 8, r);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 255u + ((1ull << 63) - 1));
}

TEST(QpackDecode, SectionWithMoreFieldsThanTheMapHoldsIsMalformed) {
  // Every 0xC2 byte is one static indexed line, so the vector's length is the number of fields.
  // Exactly kMaxFields decode, and one more makes the section malformed.
  std::vector<std::uint8_t> lines(HeaderMap::kMaxFields, 0xC2);  // ("age", "0") each
  auto ok = decode_field_section(section(lines));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->headers.size(), HeaderMap::kMaxFields);
  lines.push_back(0xC2);
  auto s = decode_field_section(section(lines));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), QpackErrorKind::Malformed);
}

}  // namespace
}  // namespace ruvo_common::h3::qpack
