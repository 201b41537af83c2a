/*
 * Keeps a sliding time window of timestamped samples: each add first drops front samples older
 * than the window, then appends the new one.
 */
#include <ruvo_client_lib/debug/statistics.hpp>

namespace ruvo_client_lib::debug {

void Statistics::add_at(Clock::time_point now, float value) {
  while (!samples_.empty()) {
    auto age = now - samples_.front().first;
    if (age < Clock::duration::zero()) age = Clock::duration::zero();
    if (age <= window_) break;
    samples_.pop_front();
  }
  samples_.emplace_back(now, value);
}

}  // namespace ruvo_client_lib::debug
