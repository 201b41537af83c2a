#include <algorithm>
#include <ruvo_client_lib/room/backoff.hpp>

namespace ruvo_client_lib::room {

TieredBackoff::TieredBackoff(Clock::time_point created) {
  last_attempt_ = created.time_since_epoch() >= kPeriod ? created - kPeriod : created;
}

TieredBackoff::Clock::duration TieredBackoff::get_delay(Clock::time_point now, float random) {
  auto elapsed = now - last_attempt_;
  if (elapsed < Clock::duration::zero()) elapsed = Clock::duration::zero();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  // Single precision, truncated toward zero, as the pacing has always been computed.
  const float periods_f =
      (static_cast<float>(secs.count()) * 1e9f + static_cast<float>(nanos.count())) / 5e9f;
  // More than seven periods bring any tier to 0; the clamp keeps the conversion defined.
  const std::uint64_t periods = periods_f >= 7.0f ? 7 : static_cast<std::uint64_t>(periods_f);
  const std::uint64_t climbed = std::min<std::uint64_t>(tier_ == UINT64_MAX ? tier_ : tier_ + 1, 6);
  tier_ = climbed > periods ? climbed - periods : 0;
  const float factor = 0.9f + 0.2f * random;
  const double seconds = std::chrono::duration<double>(kDelays[tier_]).count() * factor;
  const auto delay =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  last_attempt_ = now + delay;
  return delay;
}

}  // namespace ruvo_client_lib::room
