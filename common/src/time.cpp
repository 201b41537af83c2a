/*
 * Implements Duration arithmetic and date-time conversion in UTC. Sums, differences and negation
 * go through 128-bit total nanoseconds and saturate at Duration's range. UtcDateTime is built from
 * a timestamp, a civil date or the system clock. Dates are formatted through day counts since 1970
 * that are converted to and from proleptic Gregorian year, month and day.
 */
#include <fmt/format.h>

#include <chrono>
#include <ruvo_common/time.hpp>

namespace ruvo_common::time {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
using Wide = __int128;

// Clamps the total to the range of Duration instead of wrapping, then splits it into whole seconds
// and a nanosecond part in the range 0 to 999999999.
Duration from_total_nanos(Wide total) {
  constexpr Wide kMax = static_cast<Wide>(INT64_MAX) * kNanosPerSecond + (kNanosPerSecond - 1);
  constexpr Wide kMin = static_cast<Wide>(INT64_MIN) * kNanosPerSecond;
  if (total > kMax) total = kMax;
  if (total < kMin) total = kMin;
  Wide secs = total / kNanosPerSecond;
  Wide nanos = total % kNanosPerSecond;
  // Division truncates toward zero, so a total of -1 first gives 0 s and -1 ns; this step turns
  // that into -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    secs -= 1;
  }
  return Duration::from_parts(static_cast<std::int64_t>(secs), static_cast<std::int64_t>(nanos));
}

Wide total_nanos(Duration d) {
  return static_cast<Wide>(d.whole_seconds()) * kNanosPerSecond + d.subsec_nanos();
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the era-based algorithm:
// 400-year eras of 146097 days starting on March 1).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Moves January and February to the end of the previous year so that the leap day falls last.
  // Worked example for the epoch (year 1970, month 1, day 1): y becomes 1969, era 4, yoe 369, doy
  // 306 and doe 135080. Then 4*146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Counts days from March 1, so month 3 gives 0 and month 1 gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};
// Inverse of days_from_civil: shifts the day count to a March-based era, then recovers the year of
// the era, the day of the year and the month. Month and year are shifted back for January and
// February.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds toward negative infinity. For example, floor_div(-1, 86400) is -1, whereas plain division
// gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

Duration Duration::from_parts(std::int64_t seconds, std::int64_t nanos) {
  // Fast path for nanos that are already in range. Otherwise the parts are normalized; for
  // example, (1, -1) becomes 0 s and 999999999 ns, and extreme values saturate.
  if (nanos >= 0 && nanos < kNanosPerSecond) {
    return Duration(seconds, static_cast<std::uint32_t>(nanos));
  }
  return from_total_nanos(static_cast<Wide>(seconds) * kNanosPerSecond + nanos);
}

Duration operator+(Duration a, Duration b) {
  return from_total_nanos(total_nanos(a) + total_nanos(b));
}
Duration operator-(Duration a, Duration b) {
  return from_total_nanos(total_nanos(a) - total_nanos(b));
}
Duration Duration::operator-() const { return from_total_nanos(-total_nanos(*this)); }

std::string Duration::to_iso8601() const {
  Wide total = total_nanos(*this);
  // Zero prints as "P0D"; every other value prints as seconds only. For example, 1.5 s gives
  // "PT1.5S" and -2 s gives "-PT2S".
  if (total == 0) return "P0D";
  std::string out = total < 0 ? "-PT" : "PT";
  if (total < 0) total = -total;
  // The magnitude of the most negative value, 2^63 seconds, still fits the unsigned 64-bit cast
  // below.
  auto secs = static_cast<unsigned __int128>(total / kNanosPerSecond);
  auto nanos = static_cast<std::uint32_t>(total % kNanosPerSecond);
  out += fmt::format("{}", static_cast<std::uint64_t>(secs));
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "S";
  return out;
}

std::optional<UtcDateTime> UtcDateTime::from_timestamp(std::int64_t seconds, std::uint32_t nanos) {
  if (seconds < kMinTimestamp || seconds > kMaxTimestamp || nanos >= kNanosPerSecond) {
    return std::nullopt;
  }
  return UtcDateTime(seconds, nanos);
}

std::optional<UtcDateTime> UtcDateTime::from_civil(std::int64_t year, unsigned month, unsigned day,
                                                   unsigned hour, unsigned minute,
                                                   unsigned second) {
  // Checks each field's fixed bounds first; the upper bound of day depends on month and leap year,
  // so it is checked afterwards.
  if (year < -262144 || year > 262142 || month < 1 || month > 12 || day < 1 || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: a century year is a leap year only when it is divisible by 400.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap)) return std::nullopt;
  std::int64_t secs =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // from_timestamp applies the final range check on the computed seconds.
  return from_timestamp(secs);
}

UtcDateTime UtcDateTime::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Flooring keeps the nanosecond remainder in the range 0 to 999999999 even for clock readings
  // before 1970.
  std::int64_t secs = floor_div(ns, kNanosPerSecond);
  return UtcDateTime(secs, static_cast<std::uint32_t>(ns - secs * kNanosPerSecond));
}

Duration operator-(UtcDateTime a, UtcDateTime b) {
  // from_parts normalizes a negative nanosecond difference. For example, 5 s 100 ns minus 3 s 200
  // ns gives parts (2, -100), which becomes 1 s and 999999900 ns.
  return Duration::from_parts(
      a.secs_ - b.secs_, static_cast<std::int64_t>(a.nanos_) - static_cast<std::int64_t>(b.nanos_));
}

std::string UtcDateTime::to_rfc3339() const {
  // Flooring makes rest a second of the day in the range 0 to 86399, also before 1970.
  std::int64_t days = floor_div(secs_, 86400);
  std::int64_t rest = secs_ - days * 86400;
  Civil c = civil_from_days(days);
  // Years outside 0 to 9999 get an explicit sign and at least four digits; for example, -1 gives
  // "-0001" and 10000 gives "+10000".
  std::string year =
      c.year >= 0 && c.year <= 9999 ? fmt::format("{:04}", c.year) : fmt::format("{:+05}", c.year);
  std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, c.month, c.day,
                                rest / 3600, rest % 3600 / 60, rest % 60);
  if (nanos_ != 0) {
    // Trailing zeros are trimmed, so nanos 500000000 print as ".5".
    std::string frac = fmt::format("{:09}", nanos_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace ruvo_common::time
