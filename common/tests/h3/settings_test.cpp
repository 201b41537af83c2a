/*
 * Tests SETTINGS payloads: the exact client bytes, that size() equals what encode() appends,
 * tolerance of unknown identifiers, the error kinds for repeats and truncation, and the rule for
 * when datagrams count as enabled.
 */
#include <gtest/gtest.h>

#include <ruvo_common/h3/settings.hpp>

#include "h3/hex.hpp"

namespace ruvo_common::h3 {
namespace {
using test::hexv;

TEST(Settings, ClientSettingsAreTheExact23Bytes) {
  const Settings s = Settings::client();
  std::vector<std::uint8_t> out;
  s.encode(out);
  // Each pair is an identifier and then a value, both as QUIC varints, and zero fields are left
  // out: 2 + 2 + 5 + 5 + 9 = 23 bytes. The 4-byte and 8-byte identifiers start with the length
  // prefixes 0x80 and 0xC0.
  EXPECT_EQ(out, hexv("08 01  33 01  80 FF D2 77 01  AB 60 37 42 01  C0 00 00 00 C6 71 70 6A 01"));
  EXPECT_EQ(s.size(), 23u);
  auto back = Settings::decode(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(Settings, SizeMatchesEncodingForEveryField) {
  Settings s;
  EXPECT_EQ(s.size(), 0u);
  std::vector<std::uint8_t> out;
  s.encode(out);
  EXPECT_TRUE(out.empty());

  s.webtransport_max_sessions = 1;
  out.clear();
  s.encode(out);
  EXPECT_EQ(out, hexv("C0 00 00 00 C6 71 70 6A 01"));
  EXPECT_EQ(s.size(), 9u);

  // Large values in every field: size must still equal what encode appends.
  Settings big{1ull << 40, 16384, 63, 64, (1ull << 62) - 1, 1, 2, 3};
  out.clear();
  big.encode(out);
  EXPECT_EQ(big.size(), out.size());
  auto back = Settings::decode(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
}

TEST(Settings, DecodesPayloads) {
  struct Case {
    const char* payload;
    Settings expected;
  };
  Settings dgram;
  dgram.h3_datagram = 1;
  Settings draft;
  draft.h3_datagram_draft4 = 1;
  // Unknown identifiers are skipped even when repeated. A non-minimal encoding such as 40 33 still
  // names 0x33, and 7f ff is a two-byte varint for 0x3fff.
  const Case cases[] = {
      {"", Settings{}},
      {"21 05", Settings{}},        // reserved identifier
      {"02 01", Settings{}},        // HTTP/2 identifier
      {"02 01 02 07", Settings{}},  // the same unknown identifier twice
      {"40 33 01", dgram},          // longer than necessary identifier
      {"33 01", dgram},
      {"80 FF D2 77 01", draft},
      {"21 05 33 01 7f ff 05", dgram},  // unknown around a known one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto s = Settings::decode(hexv(c.payload));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, c.expected);
  }
}

TEST(Settings, Errors) {
  struct Case {
    const char* payload;
    SettingsErrorKind kind;
    const char* text;
  };
  // Repeats of a known identifier fail whatever their values, and the message names the id in
  // lowercase hex. A missing value, or a varint cut short after its length prefix, is Invalid.
  const Case cases[] = {
      {"08 01 08 00", SettingsErrorKind::Repeated, "0x8 was repeated"},
      {"08 00 08 01", SettingsErrorKind::Repeated, "0x8 was repeated"},
      {"C0 00 00 00 C6 71 70 6A 01 C0 00 00 00 C6 71 70 6A 00", SettingsErrorKind::Repeated,
       "0xc671706a was repeated"},
      {"08", SettingsErrorKind::Invalid, "invalid format"},
      {"08 40", SettingsErrorKind::Invalid, "invalid format"},
      {"80 FF", SettingsErrorKind::Invalid, "invalid format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto s = Settings::decode(hexv(c.payload));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_EQ(s.error().cause(), nullptr);
  }
}

TEST(Settings, DatagramRequirementAndDebugForm) {
  Settings s;
  EXPECT_FALSE(s.datagrams_enabled());
  // An h3_datagram value of 2 does not enable datagrams, while h3_datagram_draft4 at 1 does even
  // alongside it.
  s.h3_datagram = 2;
  EXPECT_FALSE(s.datagrams_enabled());
  s.h3_datagram_draft4 = 1;
  EXPECT_TRUE(s.datagrams_enabled());
  EXPECT_EQ(Settings::client().debug(),
            "Settings { qpack_max_table_capacity: 0, max_field_section_size: 0, "
            "qpack_blocked_streams: 0, enable_connect_protocol: 1, h3_datagram: 1, "
            "h3_datagram_draft4: 1, enable_webtransport_draft4: 1, webtransport_max_sessions: 1 }");
}

}  // namespace
}  // namespace ruvo_common::h3
