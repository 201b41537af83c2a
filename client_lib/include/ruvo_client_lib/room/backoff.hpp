// TieredBackoff: the pacing of a room's connect attempts, kept across connect cycles.
//
// Every attempt climbs one tier of the delay table (0, 0.1, 0.2, 0.2, 0.5, 1, 2 s), every whole
// 5 seconds between the scheduled start of one attempt and the next takes one tier off, and
// each delay is scaled by a jitter factor 0.9 + 0.2 x random (so within 90 % to 110 %). A new
// room's first attempt waits 0 s; after 30 s of quiet the next attempt waits 0 s again.
//
//   TieredBackoff b(now);           // tier 0, last attempt 5 s before `now`
//   b.get_delay(now, 0.5f);         // 0 s
//   b.get_delay(now, 0.5f);         // 0.1 s
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace ruvo_client_lib::room {

class TieredBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::array<std::chrono::milliseconds, 7> kDelays{
      std::chrono::milliseconds(0),   std::chrono::milliseconds(100),
      std::chrono::milliseconds(200), std::chrono::milliseconds(200),
      std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
      std::chrono::milliseconds(2000)};
  static constexpr std::chrono::seconds kPeriod{5};

  // Tier 0, the last attempt one period before `created` (or `created` itself when the clock
  // cannot go back that far).
  explicit TieredBackoff(Clock::time_point created);

  // The delay before the next attempt, given the clock reading and a random value in [0, 1].
  Clock::duration get_delay(Clock::time_point now, float random);

  std::uint64_t tier() const { return tier_; }
  Clock::time_point last_attempt() const { return last_attempt_; }

 private:
  std::uint64_t tier_ = 0;
  Clock::time_point last_attempt_;
};

}  // namespace ruvo_client_lib::room
