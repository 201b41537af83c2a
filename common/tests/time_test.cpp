/*
 * Tests Duration and UtcDateTime. For Duration they cover ISO 8601 text, normalisation into whole
 * seconds plus a non-negative nanosecond part, ordering, negation and saturating addition. For
 * UtcDateTime they cover the calendar range, RFC 3339 text and differences that carry nanoseconds.
 * Most cases are tables that check one method over many inputs.
 */
#include <gtest/gtest.h>

#include <ruvo_common/time.hpp>

namespace ruvo_common::time {
namespace {

// Durations print in seconds only, never as days or hours, so three days is PT259200S. Zero is
// P0D, and a negative sign goes before the P.
TEST(Duration, Iso8601Text) {
  struct Case {
    Duration d;
    std::string_view text;
  };
  const Case cases[] = {
      {Duration(), "P0D"},
      {Duration::from_parts(30, 500'000'000), "PT30.5S"},
      {Duration::seconds(3 * 86400), "PT259200S"},
      {Duration::from_parts(0, 1), "PT0.000000001S"},
      {Duration::from_parts(-1, -500'000'000), "-PT1.5S"},
      {Duration::from_parts(0, -1), "-PT0.000000001S"},
      {Duration::seconds(-30), "-PT30S"},
      {Duration::seconds(INT64_MIN), "-PT9223372036854775808S"},
      {Duration::from_parts(INT64_MAX, 999'999'999), "PT9223372036854775807.999999999S"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.to_iso8601(), c.text);
}

TEST(Duration, NormalisesAndComparesSecondsThenNanos) {
  Duration d = Duration::from_parts(-1, -500'000'000);
  // -1 s and -0.5 s make -1.5 s. That is stored as -2 whole seconds plus 0.5 s of nanoseconds,
  // which keeps the nanosecond part within 0..999'999'999.
  EXPECT_EQ(d.whole_seconds(), -2);
  EXPECT_EQ(d.subsec_nanos(), 500'000'000u);
  EXPECT_LT(d, Duration::seconds(-1));
  EXPECT_GT(d, Duration::seconds(-2));
  EXPECT_EQ(-d, Duration::from_parts(1, 500'000'000));
  // Addition past the top clamps to the largest value, INT64_MAX seconds and 999'999'999
  // nanoseconds, instead of wrapping.
  EXPECT_EQ(Duration::seconds(INT64_MAX) + Duration::seconds(1),
            Duration::from_parts(INT64_MAX, 999'999'999));  // saturates
}

TEST(UtcDateTime, CalendarRangeAndText) {
  EXPECT_EQ(UtcDateTime::from_timestamp(1700000000)->to_rfc3339(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(UtcDateTime::from_timestamp(-1)->to_rfc3339(), "1969-12-31T23:59:59Z");
  // kMinTimestamp is one day before 1 January -262143: -8'334'601'228'800 - 86'400 =
  // -8'334'601'315'200. The day before that, checked next, is out of range.
  EXPECT_EQ(UtcDateTime::from_civil(-262143, 1, 1)->timestamp(), -8'334'601'228'800);
  EXPECT_EQ(UtcDateTime::from_civil(-262144, 12, 31)->timestamp(), UtcDateTime::kMinTimestamp);
  EXPECT_FALSE(UtcDateTime::from_civil(-262144, 12, 30));
  EXPECT_EQ(UtcDateTime::from_civil(262142, 12, 31, 23, 59, 59)->timestamp(),
            UtcDateTime::kMaxTimestamp);
  // Years of more than four digits carry an explicit sign in the RFC 3339 text.
  EXPECT_EQ(UtcDateTime::from_timestamp(UtcDateTime::kMaxTimestamp)->to_rfc3339(),
            "+262142-12-31T23:59:59Z");
  EXPECT_EQ(UtcDateTime::from_timestamp(UtcDateTime::kMinTimestamp)->to_rfc3339(),
            "-262144-12-31T00:00:00Z");
  EXPECT_FALSE(UtcDateTime::from_timestamp(UtcDateTime::kMaxTimestamp + 1));
  EXPECT_FALSE(UtcDateTime::from_timestamp(UtcDateTime::kMinTimestamp - 1));
  EXPECT_FALSE(UtcDateTime::from_civil(2023, 2, 29));
  EXPECT_EQ(UtcDateTime::from_civil(2024, 2, 29)->to_rfc3339(), "2024-02-29T00:00:00Z");
  // Fractional seconds are printed with trailing zeros dropped, so 250'000'000 ns gives .25.
  EXPECT_EQ(UtcDateTime::from_timestamp(0, 250'000'000)->to_rfc3339(), "1970-01-01T00:00:00.25Z");
}

TEST(UtcDateTime, DifferencesCarryNanoseconds) {
  auto a = *UtcDateTime::from_timestamp(10, 0);
  auto b = *UtcDateTime::from_timestamp(9, 999'999'999);
  // 10 s minus 9.999999999 s borrows across the second boundary and leaves exactly 1 ns. The
  // reverse order gives -1 ns.
  EXPECT_EQ((a - b).to_iso8601(), "PT0.000000001S");
  EXPECT_EQ((b - a).to_iso8601(), "-PT0.000000001S");
  auto now = UtcDateTime::now();
  // Only checks that now() reads a plausible clock, later than the 1'700'000'000 used elsewhere.
  EXPECT_GT(now.timestamp(), 1'700'000'000);
}

}  // namespace
}  // namespace ruvo_common::time
