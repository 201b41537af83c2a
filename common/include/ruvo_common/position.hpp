// Position: where a speaker stands on one channel, with coordinates as FixedCoord (signed
// 32-bit fixed point, 4 fraction bits). A position whose three coordinates are 0 is the origin
// of its channel, which the room treats as "no position on that channel".
#pragma once

#include <compare>
#include <cstdint>
#include <ruvo_common/channel.hpp>

namespace ruvo_common::position {

// One coordinate: the raw value `bits` is the coordinate times 16. Range -134217728 to
// 134217727.9375 in steps of 1/16. Written {"bits": raw} in records.
struct FixedCoord {
  std::int32_t bits = 0;

  static constexpr int kFractionBits = 4;

  constexpr FixedCoord() = default;
  constexpr explicit FixedCoord(std::int32_t raw) : bits(raw) {}

  // Rounds value × 16 to the nearest integer, ties to even (so ±1/32 gives 0 and 1.03125
  // gives 16); a result beyond 32 bits keeps the low 32 bits of the exact scaled integer in
  // two's complement (2^27 gives -2^31). Throws ruvo_common::Fault with the text "NaN" or
  // "infinite" for a value that is not finite: callers pass finite numbers only.
  static FixedCoord from_f32(float value);

  // The coordinate as a float (bits / 16; exact below 2^24 raw).
  constexpr float to_f32() const { return static_cast<float>(bits) / 16.0f; }

  friend constexpr auto operator<=>(FixedCoord, FixedCoord) = default;
};

struct Position {
  FixedCoord x;
  FixedCoord y;
  FixedCoord z;
  channel::Channel channel;

  // The position (x, y, z) on `channel`, each coordinate converted by FixedCoord::from_f32.
  // Throws ruvo_common::Fault ("NaN" / "infinite") for a coordinate that is not finite.
  static Position from_f32(channel::Channel channel, float x, float y, float z);

  // All three coordinates 0 on `channel`.
  static constexpr Position origin(channel::Channel channel) {
    return Position{FixedCoord{}, FixedCoord{}, FixedCoord{}, channel};
  }

  constexpr bool is_origin() const { return x.bits == 0 && y.bits == 0 && z.bits == 0; }

  // The squared Euclidean distance in the same fixed-point format, never negative: per-axis
  // differences saturate at 32 bits, the sum of squares at 2^63 - 1, and the result (the sum
  // shifted right by 4) at 2^31 - 1. Channels are not compared.
  FixedCoord squared_distance_to(const Position& other) const;

  friend constexpr bool operator==(const Position&, const Position&) = default;
};

}  // namespace ruvo_common::position
