#include <algorithm>
#include <cmath>
#include <zef/audio/apm/gain_controller2.hpp>

namespace zef::audio::apm {

namespace {

constexpr float kFrameSeconds = 0.01f;
// The speech estimate starts here until enough speech has been heard (a typical talker).
constexpr float kInitialSpeechPeakDbfs = -20.0f;
constexpr float kInitialNoiseDbfs = -90.0f;
// Smoothing per frame: speech level over about 1 s of speech, noise faster down than up so
// that speech leaking into the noise estimate is forgotten quickly.
constexpr float kSpeechAlpha = 0.01f;
constexpr float kNoiseUpAlpha = 0.002f;
constexpr float kNoiseDownAlpha = 0.05f;
constexpr int kSpeechFramesToTrust = 20;
constexpr float kLimiterCeiling = 0.944f;  // -0.5 dBFS
constexpr float kLimiterRelease = 0.9f;    // per frame, toward unity

float to_db(float linear) { return 20.0f * std::log10(std::max(linear, 1e-10f)); }
float from_db(float db) { return std::pow(10.0f, db / 20.0f); }

}  // namespace

AdaptiveDigitalGainController::AdaptiveDigitalGainController(AdaptiveDigitalConfig config)
    : config_(config),
      gain_db_(std::clamp(config.initial_gain_db, 0.0f, std::max(0.0f, config.max_gain_db))),
      speech_peak_dbfs_(kInitialSpeechPeakDbfs),
      noise_dbfs_(kInitialNoiseDbfs) {}

void AdaptiveDigitalGainController::process(std::span<float* const> channels, std::size_t frames,
                                            bool speech) {
  if (channels.empty() || frames == 0) return;
  float peak = 0;
  double power = 0;
  for (float* ch : channels) {
    for (std::size_t i = 0; i < frames; ++i) {
      peak = std::max(peak, std::abs(ch[i]));
      power += static_cast<double>(ch[i]) * ch[i];
    }
  }
  const float rms_dbfs =
      to_db(static_cast<float>(std::sqrt(power / static_cast<double>(frames * channels.size()))));
  const float peak_dbfs = to_db(peak);

  // Level estimates.
  if (speech) {
    ++speech_frames_;
    const float alpha = speech_frames_ < kSpeechFramesToTrust ? 0.1f : kSpeechAlpha;
    speech_peak_dbfs_ += alpha * (peak_dbfs - speech_peak_dbfs_);
  } else {
    const float alpha = rms_dbfs < noise_dbfs_ ? kNoiseDownAlpha : kNoiseUpAlpha;
    noise_dbfs_ += alpha * (rms_dbfs - noise_dbfs_);
  }

  // Target gain: speech peaks at -headroom, within the gain range and the noise ceiling.
  float target = -config_.headroom_db - speech_peak_dbfs_;
  target = std::min(target, config_.max_output_noise_level_dbfs - noise_dbfs_);
  target = std::clamp(target, 0.0f, std::max(0.0f, config_.max_gain_db));
  const float step = std::max(0.0f, config_.max_gain_change_db_per_second) * kFrameSeconds;
  const float next_db = std::clamp(target, gain_db_ - step, gain_db_ + step);

  // Limiter: the gain that keeps this frame's gained peak under the ceiling.
  const float gained_peak = peak * from_db(next_db);
  float limiter = std::min(1.0f, limiter_gain_ / kLimiterRelease);
  if (gained_peak * limiter > kLimiterCeiling) limiter = kLimiterCeiling / gained_peak;

  // Ramp both gains across the frame so that no step is audible.
  const float g0 = from_db(gain_db_) * limiter_gain_;
  const float g1 = from_db(next_db) * limiter;
  const bool attack = g1 < g0;  // a falling gain applies at once, so the peak never overshoots
  for (float* ch : channels) {
    for (std::size_t i = 0; i < frames; ++i) {
      const float t = static_cast<float>(i + 1) / static_cast<float>(frames);
      const float g = attack ? g1 : g0 + (g1 - g0) * t;
      ch[i] = std::clamp(ch[i] * g, -1.0f, 1.0f);
    }
  }
  gain_db_ = next_db;
  limiter_gain_ = limiter;
}

}  // namespace zef::audio::apm
