#include <cmath>
#include <limits>
#include <ruvo_common/fault.hpp>
#include <ruvo_common/position.hpp>

namespace ruvo_common::position {

FixedCoord FixedCoord::from_f32(float value) {
  if (std::isnan(value)) throw Fault("NaN");
  if (std::isinf(value)) throw Fault("infinite");
  // A float times 16 is exact in double precision.
  const double scaled = static_cast<double>(value) * 16.0;
  // From 2^63 up, the float's spacing makes the scaled value a multiple of 2^40 (float
  // spacing at 2^59 is 2^36), so its low 32 bits are zero.
  if (!(std::fabs(scaled) < 9.2233720368547758e18)) return FixedCoord{0};
  double whole = std::floor(scaled);
  const double fraction = scaled - whole;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  const auto exact = static_cast<std::int64_t>(whole);
  // Low 32 bits in two's complement (well defined in C++20 and later).
  return FixedCoord{static_cast<std::int32_t>(static_cast<std::uint32_t>(exact))};
}

Position Position::from_f32(channel::Channel channel, float x, float y, float z) {
  return Position{FixedCoord::from_f32(x), FixedCoord::from_f32(y), FixedCoord::from_f32(z),
                  channel};
}

namespace {

std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
  const std::int64_t d = std::int64_t{a} - std::int64_t{b};
  if (d > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (d < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // Both are squares, so never negative: only the upper bound can be crossed.
  if (a > std::numeric_limits<std::int64_t>::max() - b)
    return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

std::int64_t square(std::int32_t d) { return std::int64_t{d} * std::int64_t{d}; }

}  // namespace

FixedCoord Position::squared_distance_to(const Position& other) const {
  const std::int64_t dx = square(saturating_sub(x.bits, other.x.bits));
  const std::int64_t dy = square(saturating_sub(y.bits, other.y.bits));
  const std::int64_t dz = square(saturating_sub(z.bits, other.z.bits));
  const std::int64_t sum = saturating_add(saturating_add(dx, dy), dz) >> FixedCoord::kFractionBits;
  if (sum > std::numeric_limits<std::int32_t>::max()) {
    return FixedCoord{std::numeric_limits<std::int32_t>::max()};
  }
  return FixedCoord{static_cast<std::int32_t>(sum)};
}

}  // namespace ruvo_common::position
