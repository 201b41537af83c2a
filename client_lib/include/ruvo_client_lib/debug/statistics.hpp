// Statistics: a sliding window of timed samples (monotonic instant, value), kept for
// diagnostics only. Samples older than the window are dropped when the next one is added.
#pragma once

#include <chrono>
#include <deque>
#include <utility>

namespace ruvo_client_lib::debug {

class Statistics {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Statistics(Clock::duration window) : window_(window) {}

  // Drops every sample strictly older than the window, then appends (now, value).
  void add(float value) { add_at(Clock::now(), value); }
  void add_at(Clock::time_point now, float value);

  Clock::duration window() const { return window_; }
  const std::deque<std::pair<Clock::time_point, float>>& samples() const { return samples_; }

 private:
  std::deque<std::pair<Clock::time_point, float>> samples_;
  Clock::duration window_;
};

}  // namespace ruvo_client_lib::debug
