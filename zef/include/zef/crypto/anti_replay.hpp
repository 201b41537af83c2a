// AntiReplay: a receiver's sliding window over the counters of one sender and one payload
// kind. Counters below `base` count as replayed; the W slots from `base` on record which of
// the next counters have arrived, so reordered items within the window are still accepted
// once. A window of 0 slots accepts only strictly increasing counters.
//
//   AntiReplay w(32);          // base 1
//   w.is_replay(1);            // false
//   w.is_replay(1);            // true
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zef::crypto::anti_replay {

class AntiReplay {
 public:
  static constexpr std::size_t kMaxWindow = 32;

  // A window of `window` slots (at most kMaxWindow), all clear, head 0, base 1.
  explicit AntiReplay(std::size_t window);

  // Whether `counter` was already received or lies below the window; records it otherwise.
  // The last counter value (2^32 - 1) always counts as replayed: accepting it would move
  // `base` past 2^32 - 1 and wrap it to 0, reopening every earlier counter.
  bool is_replay(std::uint32_t counter);

  std::uint32_t base() const { return base_; }
  std::size_t head() const { return head_; }
  std::size_t window() const { return window_; }

 private:
  void step();

  std::array<std::uint8_t, kMaxWindow> seen_{};
  std::size_t window_;
  std::size_t head_ = 0;
  std::uint32_t base_ = 1;
};

}  // namespace zef::crypto::anti_replay

namespace zef::crypto {
using anti_replay::AntiReplay;
}
