#include <algorithm>
#include <cmath>
#include <zef/audio/apm/gain_controller2.hpp>

namespace zef::audio::apm {

namespace {

constexpr float kFrameSeconds = 0.01f;
// The speech estimate starts here until enough speech has been heard (a typical talker).
constexpr float kInitialSpeechPeakDbfs = -20.0f;
// Smoothing per speech frame: louder peaks are followed within a few frames, quieter ones over
// about a second of speech, so that the gain is set by the talker's loud syllables rather than
// by the average ones, and the limiter seldom has to act.
constexpr float kSpeechStartAlpha = 0.1f;
constexpr int kSpeechFramesToTrust = 20;
constexpr float kSpeechAttackAlpha = 0.2f;
constexpr float kSpeechReleaseAlpha = 0.01f;
// The noise level is the mean power of the non-speech frames: over all of them during the
// first half second, so that the first such frame already bounds the gain, then a running mean
// over about a second. A frame counts at most 10 dB above the estimate (or above -100 dBFS),
// so that speech the detector missed moves it little, while a noise that really got louder
// is followed within about a second.
constexpr int kNoiseFramesToAverage = 50;
constexpr float kNoiseAlpha = 0.01f;
constexpr float kNoiseMaxRise = 10.0f;          // power ratio, 10 dB
constexpr float kNoiseRiseFloorPower = 1e-10f;  // -100 dBFS
constexpr float kLimiterRelease = 0.9f;         // per frame, toward unity
// What the current frames are (see the header). An onset is a frame 6 dB over the background;
// it has 300 ms to change the shape of its spectrum by kShapeChangeDb, or it is a noise (one that
// falls back within 4 dB of the background first was a click). The background follows the level
// of the frames that are neither (over about 100 ms), and the quietest frame while speech goes
// on. A frame 6 dB below the recent peak (which falls by 1 dB per frame) is a dip, as speech has
// them between syllables; two seconds without one after speech make a held level.
constexpr float kOnsetRatio = 4.0f;  // power ratio, 6 dB
constexpr float kClickRatio = 2.5f;  // power ratio, 4 dB
// Over a noise, a talker is an onset from 10 dB over it (a wavering noise passes 6 dB).
constexpr float kOverNoiseRatio = 10.0f;
// The gain an onset gets until it is heard to be speech: a noise step comes out at most this
// much louder than it went in, and a first syllable keeps some of its gain.
constexpr float kOnsetGainDb = 3.0f;
constexpr int kOnsetFrames = 30;
// The change that releases an onset, against the mean of n frames before: a noise's frames
// scatter around their mean by 1-3 dB, and a frame's distance from a mean of few frames is
// wider by sqrt(1 + 1/n).
constexpr float kShapeChangeDb = 4.0f;
constexpr float kBackgroundAlpha = 0.1f;
constexpr float kSmoothAlpha = 0.2f;
constexpr float kDipRatio = 0.25f;        // power ratio, 6 dB
constexpr float kPeakDecay = 0.7943282f;  // power ratio per frame, -1 dB
constexpr int kSpeechFrames = 200;        // 2 s
constexpr float kHeldFallDb = 0.5f;       // per frame
constexpr float kGuardReleaseDb = 3.0f;   // per frame
// Band levels more than this far under the onset's strongest band count as that far under.
constexpr float kShapeRangeDb = 50.0f;

float to_db(float linear) { return 20.0f * std::log10(std::max(linear, 1e-10f)); }
float from_db(float db) { return std::pow(10.0f, db / 20.0f); }

}  // namespace

float AdaptiveDigitalGainController::room_db(float power) const {
  const float dbfs = 10.0f * std::log10(std::max(power, 1e-20f));
  return std::max(0.0f, config_.max_output_noise_level_dbfs - dbfs);
}

float AdaptiveDigitalGainController::shape_change(std::span<float* const> channels,
                                                  std::size_t frames) {
  // The louder channel: a mix could cancel what the two channels carry in opposite phase.
  const float* loudest = channels.front();
  double loudest_power = -1;
  for (float* ch : channels) {
    double power = 0;
    for (std::size_t i = 0; i < frames; ++i) power += static_cast<double>(ch[i]) * ch[i];
    if (power > loudest_power) {
      loudest_power = power;
      loudest = ch;
    }
  }
  if (scene_frames_ <= 1) bands_.restart();
  const auto& levels = bands_.measure(std::span(loudest, frames));
  if (scene_frames_ <= 2) {
    onset_levels_ = levels;
    return 0.0f;
  }
  const float top = *std::max_element(onset_levels_.begin(), onset_levels_.end());
  std::array<float, BandLevels::kBands> moved{};
  float mean = 0;
  for (std::size_t b = 0; b < moved.size(); ++b) {
    moved[b] =
        std::max(levels[b], top - kShapeRangeDb) - std::max(onset_levels_[b], top - kShapeRangeDb);
    mean += moved[b];
  }
  mean /= static_cast<float>(moved.size());
  float change = 0;
  for (float m : moved) change += std::abs(m - mean);
  change /= static_cast<float>(moved.size());
  // The onset's levels: the mean of its frames so far.
  const float n = static_cast<float>(scene_frames_ - 2);
  change /= std::sqrt(1.0f + 1.0f / n);
  const float weight = 1.0f / (n + 1.0f);
  for (std::size_t b = 0; b < moved.size(); ++b)
    onset_levels_[b] += weight * (levels[b] - onset_levels_[b]);
  return change;
}

void AdaptiveDigitalGainController::start_onset(float gain_db) {
  onset_gain_db_ = std::min(gain_db, std::max(0.0f, config_.max_gain_db));
  scene_ = Scene::Onset;
  scene_frames_ = 0;
  onset_power_sum_ = 0;
}

float AdaptiveDigitalGainController::onset_room_db(std::span<float* const> channels,
                                                   std::size_t frames, float power) {
  ++scene_frames_;
  onset_power_sum_ += power;
  if (power < kClickRatio * background_power_) {  // back within 4 dB: a click
    scene_ = Scene::Quiet;
    return room_db(background_power_);
  }
  if (shape_change(channels, frames) >= kShapeChangeDb) {
    scene_ = Scene::Speech;
    scene_frames_ = kSpeechFrames;
    return room_db(background_power_);
  }
  if (scene_frames_ >= kOnsetFrames) {
    scene_ = Scene::Noise;
    background_power_ = static_cast<float>(onset_power_sum_ / scene_frames_);
    return 0.0f;
  }
  return onset_gain_db_;
}

float AdaptiveDigitalGainController::scene_room_db(std::span<float* const> channels,
                                                   std::size_t frames, float power) {
  if (background_power_ < 0) background_power_ = smooth_power_ = power;
  // A noise that wavers (brown noise's 10-ms level swings by 10 dB) must not seem to stop or
  // step up again: a held level is followed over about 50 ms.
  smooth_power_ += kSmoothAlpha * (power - smooth_power_);
  const bool dip = power < kDipRatio * recent_peak_power_;
  recent_peak_power_ = std::max(power, kPeakDecay * recent_peak_power_);
  const float open = std::max(0.0f, config_.max_gain_db);
  switch (scene_) {
    case Scene::Quiet:
      if (power < kOnsetRatio * background_power_) {
        background_power_ += kBackgroundAlpha * (power - background_power_);
        return room_db(background_power_);
      }
      start_onset(kOnsetGainDb);
      return onset_room_db(channels, frames, power);
    case Scene::Onset:
      return onset_room_db(channels, frames, power);
    case Scene::Noise:
      if (smooth_power_ >= kOverNoiseRatio * background_power_) {
        start_onset(0.0f);
        return onset_room_db(channels, frames, power);
      }
      if (smooth_power_ * kOnsetRatio < background_power_) {  // the noise stopped
        scene_ = Scene::Quiet;
        background_power_ = power;
        return room_db(power);
      }
      background_power_ += kBackgroundAlpha * (power - background_power_);
      return 0.0f;
    case Scene::Speech:
      background_power_ = std::min(background_power_, power);
      if (dip) scene_frames_ = kSpeechFrames;
      if (--scene_frames_ > 0) return room_db(background_power_);
      if (power < kOnsetRatio * background_power_) {
        scene_ = Scene::Quiet;
        return room_db(background_power_);
      }
      scene_ = Scene::Held;
      held_room_db_ = applied_db_;
      background_power_ = power;
      return held_room_db_;
    case Scene::Held:
      if (dip) {
        scene_ = Scene::Speech;
        scene_frames_ = kSpeechFrames;
        return open;
      }
      if (smooth_power_ * kOnsetRatio < background_power_) {  // the sound ended
        scene_ = Scene::Quiet;
        background_power_ = power;
        return room_db(power);
      }
      background_power_ += kBackgroundAlpha * (power - background_power_);
      held_room_db_ = std::max(0.0f, held_room_db_ - kHeldFallDb);
      return held_room_db_;
  }
  return open;
}

AdaptiveDigitalGainController::AdaptiveDigitalGainController(AdaptiveDigitalConfig config)
    : config_(config),
      gain_db_(std::clamp(config.initial_gain_db, 0.0f, std::max(0.0f, config.max_gain_db))),
      applied_db_(gain_db_),
      speech_peak_dbfs_(kInitialSpeechPeakDbfs),
      ceiling_(from_db(-std::max(0.0f, config.headroom_db))) {}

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
  const float frame_power =
      static_cast<float>(power / static_cast<double>(frames * channels.size()));
  const float peak_dbfs = to_db(peak);

  // Level estimates.
  if (speech) {
    ++speech_frames_;
    const float alpha = speech_frames_ < kSpeechFramesToTrust ? kSpeechStartAlpha
                        : peak_dbfs > speech_peak_dbfs_       ? kSpeechAttackAlpha
                                                              : kSpeechReleaseAlpha;
    speech_peak_dbfs_ += alpha * (peak_dbfs - speech_peak_dbfs_);
    // No noise heard yet: it is no louder than the quietest frame so far.
    if (noise_frames_ == 0)
      noise_power_ = speech_frames_ == 1 ? frame_power : std::min(noise_power_, frame_power);
  } else {
    ++noise_frames_;
    if (noise_frames_ <= kNoiseFramesToAverage) {
      noise_power_ += (frame_power - noise_power_) / static_cast<float>(noise_frames_);
    } else {
      const float counted =
          std::min(frame_power, kNoiseMaxRise * std::max(noise_power_, kNoiseRiseFloorPower));
      noise_power_ += kNoiseAlpha * (counted - noise_power_);
    }
  }
  const float noise_dbfs = 10.0f * std::log10(std::max(noise_power_, 1e-20f));

  // Target gain: speech peaks at -headroom, within the gain range. It moves toward the target
  // at the configured rate, but never lifts the noise above its ceiling, not even for a frame.
  const float max_gain_db = std::max(0.0f, config_.max_gain_db);
  const float noise_room_db =
      std::clamp(config_.max_output_noise_level_dbfs - noise_dbfs, 0.0f, max_gain_db);
  const float target = std::clamp(-config_.headroom_db - speech_peak_dbfs_, 0.0f, noise_room_db);
  const float step = std::max(0.0f, config_.max_gain_change_db_per_second) * kFrameSeconds;
  // A noise estimate that rises (as it may while it starts up) lowers the gain by at most
  // kHeldFallDb per frame: a sudden step up is the scene's to catch.
  const float next_db = std::min(std::clamp(target, gain_db_ - step, gain_db_ + step),
                                 std::max(noise_room_db, gain_db_ - kHeldFallDb));

  // The gain applied: also within the room the current frames leave, falling at once and
  // rising by at most kGuardReleaseDb per frame, apart from the gain's own course above; an
  // onset heard to be speech gets its gain back at once.
  const Scene before_scene = scene_;
  const float room = scene_room_db(channels, frames, frame_power);
  const bool released = before_scene == Scene::Onset && scene_ == Scene::Speech;
  const float rising_db = released ? next_db : std::min(next_db, applied_db_ + kGuardReleaseDb);
  const float applied_db = std::min(rising_db, room);

  // Limiter: the gain that keeps this frame's gained peak at or below -headroom.
  const float gained_peak = peak * from_db(applied_db);
  float limiter = std::min(1.0f, limiter_gain_ / kLimiterRelease);
  if (gained_peak * limiter > ceiling_) limiter = ceiling_ / gained_peak;

  // Ramp both gains across the frame so that no step is audible.
  const float g0 = from_db(applied_db_) * limiter_gain_;
  const float g1 = from_db(applied_db) * limiter;
  const bool attack = g1 < g0;  // a falling gain applies at once, so the peak never overshoots
  for (float* ch : channels) {
    for (std::size_t i = 0; i < frames; ++i) {
      const float t = static_cast<float>(i + 1) / static_cast<float>(frames);
      const float g = attack ? g1 : g0 + (g1 - g0) * t;
      ch[i] = std::clamp(ch[i] * g, -ceiling_, ceiling_);
    }
  }
  gain_db_ = next_db;
  applied_db_ = applied_db;
  limiter_gain_ = limiter;
}

}  // namespace zef::audio::apm
