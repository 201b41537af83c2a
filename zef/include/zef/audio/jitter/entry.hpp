// JitterEntry: one received voice packet as the jitter buffer keeps it, and the 32-bit
// timestamp arithmetic of the voice path (two's complement, wrap-around, signed comparison).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <string>
#include <vector>

namespace zef::audio::jitter {

// One 20-ms block of the 90 kHz clock of the audio content.
inline constexpr std::int32_t kTicksPerBlock = 1800;

struct JitterEntry {
  std::uint32_t ssrc_id = 0;
  std::int32_t sequence_number = 0;  // the unsigned wire value, same bits
  std::int32_t time_point = 0;       // 90 kHz ticks, same bits as on the wire
  ruvo_common::Bytes payload;        // the Opus packet
  bool is_end_of_spurt = false;
  std::chrono::nanoseconds full_rtt_hint{std::chrono::milliseconds(100)};
  std::optional<std::vector<double>> qos;
};

// Wrap-around arithmetic on 32-bit timestamps and sequence numbers: no signed overflow, the
// result keeps the low 32 bits as the wire does.
constexpr std::int32_t wrapping_add(std::int32_t a, std::int64_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
// a − b as a signed distance: positive when a lies after b on the circle of 2^32 values.
constexpr std::int32_t wrapping_distance(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// The compact JSON object of an entry, fields in declaration order; the payload in standard
// Base64 with padding, the RTT hint as {"secs","nanos"}, qos as null or an array of numbers.
std::string to_json(const JitterEntry& entry);

// A 64-bit float as JSON: shortest round-trip form, always with a fraction or exponent;
// null when not finite.
void append_json_number(std::string& out, double value);

}  // namespace zef::audio::jitter
