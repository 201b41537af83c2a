// LogThrottle: lets one log line through per interval, from any thread, so that a flood of
// dropped items does not become a flood of log lines.
#pragma once

#include <atomic>
#include <chrono>

namespace ruvo_client_lib::room {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{1};

  // True for the first call of each interval.
  bool may_log(Clock::time_point now) {
    const Clock::rep at = now.time_since_epoch().count();
    Clock::rep next = next_log_.load(std::memory_order_relaxed);
    // Of calls racing on several threads, only the one that moves the time on logs.
    while (at >= next) {
      const Clock::rep after = (now + kInterval).time_since_epoch().count();
      if (next_log_.compare_exchange_weak(next, after, std::memory_order_relaxed)) return true;
    }
    return false;
  }

 private:
  // The earliest time of the next log line, in clock ticks.
  std::atomic<Clock::rep> next_log_{Clock::time_point::min().time_since_epoch().count()};
};

}  // namespace ruvo_client_lib::room
