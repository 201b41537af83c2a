/*
 * Checks FixedCoord and Position. from_f32 scales a float by 16, rounds to nearest with ties to
 * even and keeps the low 32 bits, and it throws a Fault for NaN or infinity. Position equality
 * compares the coordinates and the channel. squared_distance_to returns its result in the same
 * sixteenths.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ruvo_common/fault.hpp>
#include <ruvo_common/position.hpp>

namespace ruvo_common::position {
namespace {

// Dereferences the optional from from_number, so n must be a number that from_number accepts.
channel::Channel ch(int n) { return *channel::Channel::from_number(n); }

struct RoundingCase {
  float value;
  std::int32_t raw;
};

TEST(FixedCoordTest, RoundsToNearestTiesToEvenAndWrapsBeyond32Bits) {
  // Raw values are sixteenths. 0.03125 × 16 = 0.5 rounds to 0 and 0.046875 × 16 = 0.75 rounds to
  // 1. 2e8 × 16 = 3.2e9 is past 2^31 and wraps to 3.2e9 − 2^32 = -1094967296.
  const RoundingCase cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {std::numeric_limits<float>::denorm_min(), 0},
      {-std::numeric_limits<float>::denorm_min(), 0},
      {0.03f, 0},
      {0.03125f, 0},  // exactly 1/32: tie to even
      {-0.03125f, 0},
      {0.046875f, 1},
      {-0.046875f, -1},
      {1.0f, 16},
      {-0.5f, -8},
      {1.03125f, 16},  // 16.5 -> 16
      {1.09375f, 18},  // 17.5 -> 18
      {-1.03125f, -16},
      {524288.0f, 8388608},                                      // 2^19: already whole sixteenths
      {134217720.0f, 2147483520},                                // largest float below 2^27
      {134217728.0f, std::numeric_limits<std::int32_t>::min()},  // 2^27 wraps
      {-134217728.0f, std::numeric_limits<std::int32_t>::min()},
      {2e8f, -1094967296},
      {4294967296.0f, 0},  // 2^32 × 16: low 32 bits are zero
      {std::numeric_limits<float>::max(), 0},
      {-std::numeric_limits<float>::max(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FixedCoord::from_f32(c.value).bits, c.raw) << c.value;
  }
}

TEST(FixedCoordTest, NonFiniteValueIsAFaultNamingTheCause) {
  // NaN through FixedCoord and infinity through any coordinate of Position both throw a Fault
  // whose text names the cause.
  try {
    FixedCoord::from_f32(std::numeric_limits<float>::quiet_NaN());
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "NaN");
  }
  for (float inf :
       {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    try {
      Position::from_f32(ch(1), 0.0f, inf, 0.0f);
      FAIL() << "no fault";
    } catch (const Fault& f) {
      EXPECT_STREQ(f.what(), "infinite");
    }
  }
}

TEST(PositionTest, ConvertsEachCoordinate) {
  const Position a = Position::from_f32(ch(3), 0.03f, 0.03125f, 0.046875f);
  EXPECT_EQ(a.x.bits, 0);
  EXPECT_EQ(a.y.bits, 0);
  EXPECT_EQ(a.z.bits, 1);
  EXPECT_EQ(a.channel.value(), 3);

  const Position b = Position::from_f32(ch(0), 1.03125f, 1.09375f, -1.03125f);
  EXPECT_EQ(b.x.bits, 16);
  EXPECT_EQ(b.y.bits, 18);
  EXPECT_EQ(b.z.bits, -16);
}

TEST(PositionTest, OriginEqualsTinyCoordinates) {
  EXPECT_EQ(Position::origin(ch(5)), Position::from_f32(ch(5), 0, 0, 0));
  // 0.01 × 16 = 0.16 and 0.03 × 16 = 0.48 both round to 0, so these positions equal the origin.
  EXPECT_EQ(Position::origin(ch(5)), Position::from_f32(ch(5), 0.01f, -0.01f, 0.03f));
  EXPECT_TRUE(Position::origin(ch(5)).is_origin());
  // The same coordinates on different channels are not equal.
  EXPECT_NE(Position::origin(ch(5)), Position::origin(ch(6)));
}

TEST(PositionTest, SquaredDistance) {
  const auto p = [](int c, std::int32_t x, std::int32_t y, std::int32_t z) {
    // Builds a position directly from raw sixteenths, with no rounding.
    return Position{FixedCoord{x}, FixedCoord{y}, FixedCoord{z}, ch(c)};
  };
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    Position a, b;
    // The expected result is also in sixteenths: 160 raw is 10.0, whose square 100.0 is 1600 raw.
    std::int32_t raw;
  } cases[] = {
      {p(0, 160, 0, 0), p(0, 0, 0, 0), 1600},  // 10 apart: 100.0
      {p(0, 16, 16, 16), p(9, 0, 0, 0), 48},   // (1,1,1): 3.0, channels ignored
      {p(2, 5, -7, 9), p(2, 5, -7, 9), 0},
      {p(0, -160, 0, 0), p(0, 0, 0, 0), 1600},  // never negative
      {p(0, kMax, 0, 0), p(0, kMin, 0, 0), kMax},
      {p(0, kMin, kMin, kMin), p(0, kMax, kMax, kMax), kMax},  // 64-bit sum saturates
      {p(0, 1, 0, 0), p(0, 0, 0, 0), 0},  // 1/256 drops below the 4 fraction bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.squared_distance_to(c.b).bits, c.raw);
    // The distance must be the same in both directions.
    EXPECT_EQ(c.b.squared_distance_to(c.a).bits, c.raw);
  }
}

}  // namespace
}  // namespace ruvo_common::position
