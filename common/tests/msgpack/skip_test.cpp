#include <gtest/gtest.h>

#include <ruvo_common/msgpack/skip.hpp>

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

}  // namespace
}  // namespace ruvo_common::msgpack
