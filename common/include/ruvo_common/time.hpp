// UTC time for token checks: whole-second timestamps counted from 1970-01-01T00:00:00Z with an
// optional sub-second part, over the years -262143 to 262142, and signed durations of seconds
// and nanoseconds with their ISO 8601 text ("PT30.5S", "-PT1.5S", "P0D").
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace ruvo_common::time {

// A signed span of time: whole seconds plus nanoseconds in [0, 1e9), so -1.5 s is -2 s +
// 0.5e9 ns. Arithmetic saturates at the ends of the 64-bit seconds range.
class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration seconds(std::int64_t s) { return Duration(s, 0); }
  // Any nanosecond count; carried into the seconds.
  static Duration from_parts(std::int64_t seconds, std::int64_t nanos);

  std::int64_t whole_seconds() const { return secs_; }
  std::uint32_t subsec_nanos() const { return nanos_; }
  bool is_negative() const { return secs_ < 0; }

  friend Duration operator+(Duration a, Duration b);
  friend Duration operator-(Duration a, Duration b);
  Duration operator-() const;
  // Seconds first, then nanoseconds.
  friend constexpr auto operator<=>(Duration, Duration) = default;

  // ISO 8601: "-" when negative, "P", then "0D" for zero, else "T", the whole seconds (never
  // split into minutes, hours or days), "." and the nanoseconds without trailing zeros when
  // there is a fraction, and "S". E.g. "PT259200S", "PT0.000000001S", "-PT1.5S".
  std::string to_iso8601() const;

 private:
  constexpr Duration(std::int64_t s, std::uint32_t n) : secs_(s), nanos_(n) {}
  std::int64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

// A point in time in UTC.
class UtcDateTime {
 public:
  // The range of claim timestamps: -262144-12-31T00:00:00Z (the day before the year -262143
  // begins; the range is given by these numbers) to 262142-12-31T23:59:59Z.
  static constexpr std::int64_t kMinTimestamp = -8'334'601'315'200;
  static constexpr std::int64_t kMaxTimestamp = 8'210'266'876'799;

  // None outside the representable range or with nanos >= 1e9.
  static std::optional<UtcDateTime> from_timestamp(std::int64_t seconds, std::uint32_t nanos = 0);
  // From a calendar date and time of day (proleptic Gregorian, astronomical year numbering).
  static std::optional<UtcDateTime> from_civil(std::int64_t year, unsigned month, unsigned day,
                                               unsigned hour = 0, unsigned minute = 0,
                                               unsigned second = 0);
  // The system clock, read once.
  static UtcDateTime now();

  std::int64_t timestamp() const { return secs_; }
  std::uint32_t subsec_nanos() const { return nanos_; }

  friend Duration operator-(UtcDateTime a, UtcDateTime b);
  friend constexpr auto operator<=>(UtcDateTime, UtcDateTime) = default;

  // RFC 3339, e.g. "2023-11-14T22:13:20Z" (with ".fraction" when there is one; years outside
  // 0..9999 with their sign).
  std::string to_rfc3339() const;

 private:
  constexpr UtcDateTime(std::int64_t s, std::uint32_t n) : secs_(s), nanos_(n) {}
  std::int64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace ruvo_common::time
