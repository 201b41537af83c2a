/*
 * Checks AntiReplay, which says for each counter whether it is a replay and keeps a base below
 * which counters are refused. A table drives fixed sequences for windows of 32 and 0, checking the
 * verdict and the base after every call. A long pseudo-random walk then checks each verdict
 * against a record of accepted counters. The table shows the rules: base starts at 1. A counter
 * from base plus the window up to base plus twice the window minus one slides base to at least
 * counter minus window plus one and keeps the marks inside. A counter further up clears everything
 * and puts base just past it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>
#include <zef/crypto/anti_replay.hpp>

namespace zef::crypto {
namespace {

// One call: the counter fed in, the verdict is_replay must give, and base() right after. Base
// climbs past a run of accepted counters, e.g. 4 arriving after 5 moves it from 4 to 6.
struct Step {
  std::uint32_t counter;
  bool replayed;
  std::uint32_t base_after;
};

struct Case {
  const char* name;
  std::size_t window;
  std::vector<Step> steps;
};

// The largest counter. In every case below it is reported as replayed, whatever base is.
constexpr std::uint32_t kMax = 0xFFFFFFFF;

// Each case starts from a fresh window. E.g. in the slide case base is 6 when 40 arrives; 40 is at
// least 6 + 32, so base becomes 40 - 32 + 1 = 9 and 6 to 8 are refused afterwards.
const std::vector<Case> kCases = {
    {"window 32: in order and reordered",
     32,
     {{1, false, 2}, {2, false, 3}, {3, false, 4}, {5, false, 4}, {4, false, 6}, {4, true, 6}}},
    {"window 32: 0 lies below the start", 32, {{0, true, 1}, {1, false, 2}, {1, true, 2}}},
    {"window 32: gaps stay open until they arrive",
     32,
     {{3, false, 1}, {2, false, 1}, {3, true, 1}, {1, false, 4}, {2, true, 4}}},
    {"window 32: a counter in the second window slides it",
     32,
     {{1, false, 2},
      {2, false, 3},
      {3, false, 4},
      {4, false, 5},
      {5, false, 6},
      {40, false, 9},
      {6, true, 9},
      {7, true, 9},
      {8, true, 9},
      {9, false, 10},
      {40, true, 10}}},
    {"window 32: the slide keeps what lies inside",
     32,
     {{10, false, 1}, {40, false, 9}, {10, true, 9}, {39, false, 9}}},
    {"window 32: 63 above base slides, 64 or more resets",
     32,
     {{1, false, 2},
      {65, false, 34},
      {66, false, 35},
      {1, true, 35},
      {200, false, 201},
      {66, true, 201}}},
    {"window 32: last slot, then 63 above base still slides",
     32,
     {{32, false, 1}, {32, true, 1}, {63, false, 33}, {31, true, 33}, {33, false, 34}}},
    {"window 0: strictly increasing",
     0,
     {{1, false, 2}, {1, true, 2}, {2, false, 3}, {5, false, 6}, {3, true, 6}, {6, false, 7}}},
    {"window 0: the last counter never opens the window again",
     0,
     {{kMax - 1, false, kMax}, {kMax, true, kMax}, {1, true, kMax}, {kMax - 1, true, kMax}}},
    {"window 32: base never wraps",
     32,
     {{kMax - 2, false, kMax - 1},
      {kMax, true, kMax - 1},
      {kMax - 1, false, kMax},
      {kMax, true, kMax},
      {0, true, kMax},
      {5, true, kMax}}},
    {"window 32: a reset to the top keeps old counters out",
     32,
     {{1, false, 2}, {kMax, true, 2}, {kMax - 1, false, kMax}, {2, true, kMax}}},
};

TEST(AntiReplay, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AntiReplay window(c.window);
    EXPECT_EQ(window.base(), 1u);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.counter);
      EXPECT_EQ(window.is_replay(s.counter), s.replayed);
      EXPECT_EQ(window.base(), s.base_after);
    }
  }
}

// A long random walk against a plain set of seen counters: accepted exactly once while
// within 32 below the highest counter, never below base.
TEST(AntiReplay, AgreesWithASetOfSeenCounters) {
  AntiReplay window(32);
  std::vector<bool> seen(20000, false);
  std::uint32_t highest = 0;
  std::uint32_t state = 12345;
  for (int i = 0; i < 100000; ++i) {
    state = state * 1103515245u + 12345u;
    const std::uint32_t jitter = (state >> 16) % 40;
    // Counter lies between highest - 30 and highest + 9. The inner min keeps it at 1 or more, and
    // the clamp keeps it a valid index of seen. E.g. highest 100 gives 109 for jitter 0 and 70 for
    // jitter 39.
    const std::uint32_t counter =
        std::min<std::uint32_t>(19999, 1 + highest + 8 - std::min(jitter, highest + 8));
    const bool replayed = window.is_replay(counter);
    if (counter + 32 <= highest) {
      EXPECT_TRUE(replayed) << counter;  // at least a window below the highest: always old
    } else if (counter > highest) {
      EXPECT_FALSE(replayed) << counter;
    } else if (!replayed) {
      EXPECT_FALSE(seen[counter]) << counter;
    } else {
      EXPECT_TRUE(seen[counter] || counter < window.base()) << counter;
    }
    if (!replayed) {
      seen[counter] = true;
      if (counter > highest) highest = counter;
    }
  }
}

}  // namespace
}  // namespace zef::crypto
