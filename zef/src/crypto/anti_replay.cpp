/*
 * Detects repeated or stale 32-bit counters with a sliding window. base_ is the lowest counter
 * still accepted. seen_ is a ring starting at head_ that marks counters base_ through base_ +
 * window - 1. is_replay both checks a counter and records it, then slides the window past every
 * leading slot already seen.
 */
#include <limits>
#include <ruvo_common/fault.hpp>
#include <zef/crypto/anti_replay.hpp>

namespace zef::crypto::anti_replay {

AntiReplay::AntiReplay(std::size_t window) : window_(window) {
  if (window > kMaxWindow) throw ruvo_common::Fault("replay window larger than 32 slots");
}

// Clears the slot of `base`, then moves base and head one on.
void AntiReplay::step() {
  seen_[head_] = 0;
  ++base_;
  head_ = (head_ + 1) % window_;
}

bool AntiReplay::is_replay(std::uint32_t counter) {
  // The maximum counter is refused, so base_ = counter + 1 below can never wrap.
  if (counter < base_ || counter == std::numeric_limits<std::uint32_t>::max()) return true;
  std::uint64_t d = counter - base_;
  const std::uint64_t w = window_;
  // With window 32 and base_ 10, counter 80 gives d = 70 ≥ 64. The window restarts at base_ 81,
  // and 80 then falls below it.
  if (d >= 2 * w) {
    seen_.fill(0);
    head_ = 0;
    base_ = counter + 1;
    return false;
  }
  // With base_ 10 and counter 50, d = 40: nine steps move base_ to 19, and d becomes 31, the
  // window's last slot.
  if (d >= w) {
    for (std::uint64_t i = d - w + 1; i > 0; --i) step();
    d = w - 1;
  }
  std::uint8_t& slot = seen_[(head_ + d) % window_];
  const bool seen = slot != 0;
  slot = 1;
  while (seen_[head_] != 0) step();
  return seen;
}

}  // namespace zef::crypto::anti_replay
