/*
 * Drives TieredBackoff on a fixed clock, handing each get_delay call an explicit time and random
 * value so every delay can be checked exactly. Quick failures climb a fixed delay table up to a
 * cap, the random value scales a delay between 90 and 110 percent, quiet time since the last
 * scheduled attempt lowers the tier, and a new backoff's first delay is zero.
 */
#include <gtest/gtest.h>

#include <ruvo_client_lib/room/backoff.hpp>

namespace {

using ruvo_client_lib::room::TieredBackoff;
using Clock = TieredBackoff::Clock;
using namespace std::chrono_literals;

// Placed 1000 s past the clock's zero so the point 5 s earlier, which a new backoff records as its
// last attempt, is still a valid time.
const Clock::time_point kStart = Clock::time_point(1000s);

// Comparisons use whole microseconds, so a clock with finer ticks still matches the expected
// values.
std::chrono::microseconds us(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d);
}

TEST(TieredBackoff, QuickFailuresClimbTheTableExactly) {
  TieredBackoff b(kStart);
  // Random 0.5 gives the factor 1.0 exactly.
  const std::chrono::milliseconds expected[] = {0ms,   100ms,  200ms,  200ms,
                                                500ms, 1000ms, 2000ms, 2000ms};
  Clock::time_point now = kStart;
  for (auto want : expected) {
    auto delay = b.get_delay(now, 0.5f);
    EXPECT_EQ(us(delay), us(want));
    now += delay;  // the next attempt fails at once after its delay
  }
}

TEST(TieredBackoff, JitterScalesBetween90And110Percent) {
  struct Case {
    float random;
    std::chrono::microseconds want;
  };
  // The three cases fit a factor of 0.9 + 0.2 × random on the 100 ms entry: 0.25 gives 0.95, so 95
  // ms.
  for (const Case& c : {Case{0.0f, 90ms}, Case{1.0f, 110ms}, Case{0.25f, 95ms}}) {
    TieredBackoff b(kStart);
    (void)b.get_delay(kStart, 0.5f);
    auto delay = b.get_delay(kStart, c.random);
    EXPECT_NEAR(static_cast<double>(us(delay).count()), static_cast<double>(c.want.count()), 1.0)
        << c.random;
  }
}

TEST(TieredBackoff, QuietPeriodsLowerTheTier) {
  TieredBackoff b(kStart);
  Clock::time_point now = kStart;
  for (int i = 0; i < 3; ++i) now += b.get_delay(now, 0.5f);  // tiers 0, 1, 2
  ASSERT_EQ(b.tier(), 2u);
  // 12 s of quiet: two periods off, one tier up: tier 1.
  EXPECT_EQ(us(b.get_delay(now + 12s, 0.5f)), us(100ms));
  EXPECT_EQ(b.tier(), 1u);

  TieredBackoff top(kStart);
  now = kStart;
  for (int i = 0; i < 10; ++i) now += top.get_delay(now, 0.5f);
  ASSERT_EQ(top.tier(), 6u);
  // Thirty seconds of quiet take the capped top tier back to the zero entry.
  EXPECT_EQ(us(top.get_delay(now + 30s, 0.5f)), us(0ms));
  // A quiet period of 4.9 s takes nothing off.
  TieredBackoff mid(kStart);
  now = kStart;
  for (int i = 0; i < 3; ++i) now += mid.get_delay(now, 0.5f);
  EXPECT_EQ(us(mid.get_delay(now + 4900ms, 0.5f)), us(200ms));
}

TEST(TieredBackoff, NewRoomWaitsNothingAndRecordsTheScheduledStart) {
  TieredBackoff b(kStart);
  EXPECT_EQ(b.last_attempt(), kStart - 5s);
  // A random value of 0.9 would scale by 1.08, but the first entry is zero, so any factor leaves
  // it zero.
  EXPECT_EQ(b.get_delay(kStart, 0.9f), Clock::duration::zero());
  EXPECT_EQ(b.tier(), 0u);
  auto d = b.get_delay(kStart, 0.5f);
  // The scheduled start, now plus the delay, is recorded rather than the time of the call.
  EXPECT_EQ(b.last_attempt(), kStart + d);
  // A clock that cannot go back 5 s starts at the creation time.
  TieredBackoff early(Clock::time_point(2s));
  EXPECT_EQ(early.last_attempt(), Clock::time_point(2s));
}

}  // namespace
