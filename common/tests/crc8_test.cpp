/*
 * Checks the nrsc5 CRC-8 against fixed inputs and against the first sixteen entries of its lookup
 * table.
 */
#include <gtest/gtest.h>

#include <ruvo_common/crc8.hpp>
#include <string_view>
#include <vector>

namespace ruvo_common::crc8 {
namespace {

TEST(Crc8Nrsc5, KnownValues) {
  std::string_view check = "123456789";
  EXPECT_EQ(nrsc5(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0xF7);
  // An empty input gives back 0xFF, the same starting register value the table test relies on.
  EXPECT_EQ(nrsc5({}), 0xFF);
  std::vector<std::uint8_t> zeros(31, 0x00), ones(31, 0xFF), counting(31);
  for (int i = 0; i < 31; ++i) counting[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(nrsc5(zeros), 0xA3);
  EXPECT_EQ(nrsc5(ones), 0x5F);
  EXPECT_EQ(nrsc5(counting), 0x5C);
}

TEST(Crc8Nrsc5, TableStartsAsPublished) {
  // With the register at 0xFF, the byte 0xFF ^ i yields table[i].
  const std::uint8_t expected[] = {0x00, 0x31, 0x62, 0x53, 0xC4, 0xF5, 0xA6, 0x97,
                                   0xB9, 0x88, 0xDB, 0xEA, 0x7D, 0x4C, 0x1F, 0x2E};
  for (int i = 0; i < 16; ++i) {
    // XOR-ing with 0xFF cancels the starting register value, so the table index used is exactly i.
    std::uint8_t b = static_cast<std::uint8_t>(0xFF ^ i);
    EXPECT_EQ(nrsc5(std::span(&b, 1)), expected[i]) << i;
  }
}

}  // namespace
}  // namespace ruvo_common::crc8
