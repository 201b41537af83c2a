/*
 * Checks the QPACK encoder byte by byte: single field lines against the static table, the choice
 * between full and name-only matches, string length prefixes with continuation bytes, and a whole
 * section decoded back by decode_field_section. Field lines are produced through encode_headers
 * and compared after the section prefix is cut off.
 */
#include <gtest/gtest.h>

#include <ruvo_common/h3/qpack/decode.hpp>
#include <ruvo_common/h3/qpack/encode.hpp>

#include "h3/hex.hpp"

namespace ruvo_common::h3::qpack {
namespace {
using test::concat;
using test::hexv;

// Encodes one field as a whole section, then drops the two leading bytes (Required Insert Count
// and Delta Base) so only the field line is left.
std::vector<std::uint8_t> line(std::string_view name, std::string_view value) {
  std::vector<std::uint8_t> out;
  const Field f{name, value};
  encode_headers(std::span(&f, 1), out);
  return {out.begin() + 2, out.end()};  // without the section prefix
}

TEST(QpackEncode, FieldLines) {
  struct Case {
    const char* name;
    const char* value;
    std::vector<std::uint8_t> wire;
  };
  // Indexed lines put the static index in a 6-bit prefix after 0xC0: CF is 15, FF 00 is 63 and FF
  // 23 is 63 + 35 = 98. Name references put a 4-bit index after 0x50, so 5F 09 is 15 + 9 = 24.
  // Literal names put a 3-bit length after 0x20, so 27 02 is 7 + 2 = 9 bytes, the length of
  // ':protocol'.
  const Case cases[] = {
      {":method", "CONNECT", hexv("CF")},
      {":scheme", "https", hexv("D7")},
      {":status", "200", hexv("D9")},
      {":status", "100", hexv("FF 00")},
      {"x-frame-options", "sameorigin", hexv("FF 23")},
      {":authority", ".", hexv("50 01 2E")},
      {":path", "/x", hexv("51 02 2F 78")},
      {":status", "501", hexv("5F 09 03 35 30 31")},
      {":protocol", "webtransport",
       concat(concat(hexv("27 02"), test::ascii(":protocol")),
              concat(hexv("0C"), test::ascii("webtransport")))},
      {"origin", "null", concat(hexv("5F 4B 04"), test::ascii("null"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.value);
    EXPECT_EQ(line(c.name, c.value), c.wire);
  }
}

TEST(QpackEncode, SearchPrefersFullMatchThenFirstNameMatch) {
  const StaticTable& t = static_table();
  // A name-only hit returns the lowest :status index, 24, rather than a later :status entry.
  auto full = qpack::search(":status", "404", t);
  EXPECT_EQ(full.kind, SearchResult::Kind::Full);
  EXPECT_EQ(full.index, 27u);
  auto name = qpack::search(":status", "418", t);
  EXPECT_EQ(name.kind, SearchResult::Kind::Name);
  EXPECT_EQ(name.index, 24u);
  EXPECT_EQ(qpack::search(":Status", "200", t).kind, SearchResult::Kind::None);  // case matters
}

TEST(QpackEncode, LongLengthsUseContinuationBytes) {
  struct Case {
    std::uint8_t flags;
    unsigned bits;
    std::size_t length;
    std::vector<std::uint8_t> prefix;
  };
  // With a 7-bit prefix, 126 fits in one byte and 127 saturates to 7F plus a 00 continuation. 255
  // becomes 7F and then 128, written as 80 01: low seven bits 0 with the continue flag, then 1. In
  // the 3-bit cases, 0x28 with 7 would give 2F if its 0x08 bit were kept, yet 27 is expected.
  const Case cases[] = {
      {0x00, 7, 126, hexv("7E")},    {0x00, 7, 127, hexv("7F 00")},
      {0x00, 7, 254, hexv("7F 7F")}, {0x00, 7, 255, hexv("7F 80 01")},
      {0x20, 3, 6, hexv("26")},      {0x20, 3, 7, hexv("27 00")},
      {0x28, 3, 7, hexv("27 00")},  // the Huffman bit is always cleared
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint8_t> out;
    encode_string(c.flags, c.bits, std::string(c.length, 'x'), out);
    // The total size shows that the payload adds exactly its own length, so no Huffman shortening
    // took place.
    ASSERT_EQ(out.size(), c.prefix.size() + c.length);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + c.prefix.size()), c.prefix);
  }
}

TEST(QpackEncode, SectionsDecodeBackToTheSameFields) {
  const std::string long_value(300, 'v');
  // Pseudo fields come first because the check below lists decoded pseudo fields before headers.
  // The 300-byte value and the 42-byte name force continuation bytes, and the two accept lines
  // check that duplicates keep their order.
  const Field fields[] = {
      {":method", "CONNECT"},
      {":scheme", "https"},
      {":authority", "."},
      {":path", "/room?api-version=v2"},
      {":protocol", "webtransport"},
      {"origin", "null"},
      {"x-long", long_value},
      {"x-long-name-that-needs-a-continuation-byte", "1"},
      {"accept", "*/*"},
      {"accept", "text/plain"},
  };
  std::vector<std::uint8_t> section;
  encode_headers(fields, section);
  auto decoded = decode_field_section(section);
  ASSERT_TRUE(decoded) << decoded.error().text();
  std::vector<std::pair<std::string, std::string>> got;
  for (auto [n, v] : decoded->pseudo) got.emplace_back(n, v);
  for (const auto& [n, v] : decoded->headers) got.emplace_back(n, v);
  ASSERT_EQ(got.size(), std::size(fields));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, fields[i].name);
    EXPECT_EQ(got[i].second, fields[i].value);
  }
}

}  // namespace
}  // namespace ruvo_common::h3::qpack
