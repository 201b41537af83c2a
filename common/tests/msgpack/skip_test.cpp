#include <gtest/gtest.h>

#include <optional>
#include <ruvo_common/msgpack/skip.hpp>
#include <span>
#include <vector>

#include "msgpack/hex.hpp"

namespace ruvo_common::msgpack {
namespace {

using testing::hex;

TEST(SkipObjectTest, FindsTheEndOfOneValue) {
  struct Case {
    const char* bytes;
    std::size_t end;
  } cases[] = {
      {"81 A4 52 6F 6F 6D 80", 7},
      {"C8 00 02 07 AA BB 01", 6},                                       // ext16 of 2
      {"C9 00 00 00 01 07 AA 01", 7},                                    // ext32 of 1
      {"D8 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 C0", 18},  // fixext16
      {"DE 00 02 01 02 03 04 C0", 7},  // map16 of 2 needs four values
      {"DC 00 00 C0", 3},
      {"CB 00 00 00 00 00 00 00 00", 9},
      {"C4 05 01 02", 7},  // end beyond the input: payload not read
      {"D9 03 61", 5},
      {"92 01 CE 00", 7},  // the last number still arriving
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    std::size_t pos = 0;
    auto r = skip_object(bytes, pos);
    ASSERT_TRUE(r.has_value()) << c.bytes;
    EXPECT_EQ(pos, c.end) << c.bytes;
  }
}

TEST(SkipObjectTest, FailuresSayWhatWasMissing) {
  using K = SkipError::Kind;
  struct Case {
    const char* bytes;
    K kind;
  } cases[] = {
      {"", K::MarkerEof},
      {"92 01", K::MarkerEof},
      {"91 C4", K::DataEof},
      {"DE 00", K::DataEof},
      {"C1", K::InvalidData},
      {"91 C1", K::InvalidData},
      {"92 C4 05 01", K::MarkerEof},  // second element would start beyond the input
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    std::size_t pos = 0;
    auto r = skip_object(bytes, pos);
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_EQ(r.error().kind, c.kind) << c.bytes;
  }
  EXPECT_EQ(SkipError{K::MarkerEof}.to_read_error().text(), "failed to read MessagePack marker");
  EXPECT_EQ(SkipError{K::InvalidData}.to_read_error().text(), "failed to read MessagePack data");
}

TEST(SkipObjectTest, DeepNestingCostsNoStack) {
  std::vector<std::uint8_t> deep(1'000'000, 0x91);
  deep.push_back(0xC0);
  std::size_t pos = 0;
  ASSERT_TRUE(skip_object(deep, pos).has_value());
  EXPECT_EQ(pos, deep.size());
}

// Every form once, each whole and nothing more: skip_whole must pass it exactly, and must
// refuse every proper prefix of it, since a datagram header cut off anywhere is not a header.
TEST(SkipWholeTest, PassesEveryFormWholeAndRefusesEveryCut) {
  const char* forms[] = {
      "05",
      "E0",
      "C0",
      "C2",
      "C3",
      "A0",
      "A3 61 62 63",
      "D9 02 61 62",
      "DA 00 01 61",
      "DB 00 00 00 01 61",
      "C4 00",
      "C4 01 AA",
      "C5 00 01 AA",
      "C6 00 00 00 01 AA",
      "C7 01 05 AA",
      "C8 00 01 05 AA",
      "C9 00 00 00 01 05 AA",
      "CA 00 00 00 00",
      "CB 00 00 00 00 00 00 00 00",
      "CC 01",
      "CD 01 02",
      "CE 01 02 03 04",
      "CF 01 02 03 04 05 06 07 08",
      "D0 FF",
      "D1 FF FF",
      "D2 FF FF FF FF",
      "D3 FF FF FF FF FF FF FF FF",
      "D4 05 AA",
      "D5 05 AA BB",
      "D6 05 01 02 03 04",
      "D7 05 01 02 03 04 05 06 07 08",
      "D8 05 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10",
      "90",
      "92 01 CC 02",
      "DC 00 01 C4 01 AA",
      "DD 00 00 00 02 C0 A1 61",
      "80",
      "81 A1 61 92 01 02",
      "DE 00 01 01 CD 00 02",
      "DF 00 00 00 01 C0 D4 01 02",
      "91 91 91 81 C0 90",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    auto bytes = hex(form);
    std::size_t pos = 0;
    ASSERT_TRUE(skip_whole(bytes, pos).has_value());
    EXPECT_EQ(pos, bytes.size());
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      pos = 0;
      EXPECT_FALSE(skip_whole(std::span(bytes).first(cut), pos).has_value()) << "cut at " << cut;
      EXPECT_EQ(pos, 0u);
    }
    bytes.push_back(0x07);  // a following value stays where it is
    pos = 0;
    ASSERT_TRUE(skip_whole(bytes, pos).has_value());
    EXPECT_EQ(pos, bytes.size() - 1);
  }
}

TEST(SkipWholeTest, CountsValuesAndNamesTheFailure) {
  using K = SkipError::Kind;
  struct Case {
    const char* bytes;
    std::size_t start;
    std::uint64_t count;
    std::size_t end;  // when it passes
    std::optional<K> failure;
  } cases[] = {
      {"01 02 03", 0, 3, 3, {}},
      {"01 02 03", 1, 2, 3, {}},
      {"01 02", 0, 0, 0, {}},
      {"", 0, 0, 0, {}},
      {"01 92 02", 0, 2, 0, K::MarkerEof},      // the array's second element is missing
      {"01 02", 0, 3, 0, K::MarkerEof},         // no third value
      {"C4 05 01 02 03", 0, 1, 0, K::DataEof},  // payload cut off
      {"C4 02 01 02 07", 0, 2, 5, {}},
      {"C4 04 01 02 07", 0, 2, 0, K::DataEof},  // the second value would start beyond the end
      {"CE 00 00", 0, 1, 0, K::DataEof},
      {"DD 00 00", 0, 1, 0, K::DataEof},  // count field cut off
      {"92 01 C1", 0, 1, 0, K::InvalidData},
      {"C1 01", 0, 0, 0, {}},  // nothing to pass, nothing read
      // Small integers and short arrays, then a longer form inside them, and on.
      {"92 E0 FF 05", 0, 1, 3, {}},
      {"93 01 CD 01 00 91 05 07", 0, 1, 7, {}},
      {"93 01 CD 01 00 91 05 07", 0, 2, 8, {}},
      {"91 92 01 CD 00", 0, 1, 0, K::DataEof},
      {"94 01 02 03", 0, 1, 0, K::MarkerEof},
      // Nested values pass as one: [[1, 2], [3, [4]]], then [{"a": [1]}, nil].
      {"92 92 01 02 92 03 91 04 07", 0, 1, 8, {}},
      {"92 81 A1 61 91 01 C0 07", 0, 1, 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = hex(c.bytes);
    std::size_t pos = c.start;
    auto r = skip_whole(bytes, pos, c.count);
    if (c.failure) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.failure);
      EXPECT_EQ(pos, c.start);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(pos, c.end);
    }
  }
}

TEST(SkipWholeTest, DeepNestingCostsNoStack) {
  std::vector<std::uint8_t> deep(1'000'000, 0x91);
  deep.push_back(0xC0);
  std::size_t pos = 0;
  ASSERT_TRUE(skip_whole(deep, pos).has_value());
  EXPECT_EQ(pos, deep.size());
  deep.pop_back();
  pos = 0;
  EXPECT_FALSE(skip_whole(deep, pos).has_value());
}

}  // namespace
}  // namespace ruvo_common::msgpack
