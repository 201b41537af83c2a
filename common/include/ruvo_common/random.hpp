// Randomness for the whole process, drawn from the operating system (getrandom): a float in
// [0, 1] for reconnect jitter, an opaque UUID-like text for the client id, raw bytes for
// access keys, and the MCG31 congruential generator for effect identifiers. Every function is
// safe from any thread. If the operating system cannot supply random bytes, they throw
// ruvo_common::Fault whose text begins "unable to source randomness" (an invariant
// violation, not an error result).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ruvo_common::random {

// Fills `out` completely with operating-system random bytes.
void fill_bytes(std::span<std::uint8_t> out);

// A random float in the closed range [0, 1]: 4 random bytes as a little-endian u32, rounded
// to the nearest float and scaled by 2^-32 (see f32_from_u32).
float random_f32();

// A new random 37-character text of six upper-case hex groups (8-4-4-4-4-8 digits) joined by
// "-", e.g. "03020100-0504-0740-0980-0B0A-0F0E0D0C" (see uuid_v4_from_bytes).
std::string random_uuid_v4();

// The deterministic steps behind the two functions above, for tests.
// u rounded to the nearest float (ties to even) times 2^-32: 0 gives 0.0, every u from
// 0xFFFFFF80 up gives exactly 1.0.
float f32_from_u32(std::uint32_t u);
// Masks byte 6 to (b6 & 0xB0) | 0x40 and byte 8 to (b8 & 0x40) | 0x80, then prints b0-3,
// b4-5, b6-7, b8-9, b10-11, b12-15 each as a little-endian number.
std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> bytes);

}  // namespace ruvo_common::random

namespace ruvo_common::congruent_generators {

// A 31-bit multiplicative congruential generator with an odd increment: state' =
// (state × 20501397 + increment) mod 2^31. Not locked: one user at a time.
class MCG31 {
 public:
  static constexpr std::uint32_t kMultiplier = 20501397;  // 0x138D395

  // Seeded from operating-system randomness: increment = (r1 >> 32) | 1, state = r2 >> 33,
  // r1 and r2 two separate 8-byte little-endian draws.
  MCG31();

  // A generator with the given fields (increment made odd, state reduced to 31 bits).
  static MCG31 from_parts(std::uint32_t increment, std::uint32_t state);

  // Advances and yields the new state; always present (the sequence is endless).
  std::optional<std::uint32_t> next();

  std::uint32_t increment() const { return increment_; }
  std::uint32_t state() const { return state_; }

 private:
  MCG31(std::uint32_t increment, std::uint32_t state) : increment_(increment), state_(state) {}
  std::uint32_t increment_;
  std::uint32_t state_;
};

}  // namespace ruvo_common::congruent_generators
