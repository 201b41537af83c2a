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
// The floor the current frames show. A frame 6 dB below the recent peak (which falls by 1 dB
// per frame) is a dip: the level moves as speech does, and for two seconds after a dip the
// floor only follows the level down. Without dips the floor is the frame's own level, and the
// gain is cut at once so that the frame comes out at or below the noise ceiling, but only when
// the frame sounds like noise (a spectrum about as flat as a noise's). A frame with a line or
// shaped spectrum (a talker's first syllable after a pause, a held vowel, note or chord) leaves
// the floor where the quiet before it put it: at most the quietest of the last 200 ms, so that
// a breathy or hissing consonant that opens the syllable does not hold its vowel down.
constexpr float kDipRatio = 0.25f;        // power ratio, 6 dB
constexpr float kPeakDecay = 0.7943282f;  // power ratio per frame, -1 dB
constexpr int kActivityFrames = 200;      // 2 s
constexpr float kGuardReleaseDb = 3.0f;   // per frame
// Spectral flatness from which a frame sounds like noise. Measured on 10-ms frames: white noise
// 0.48-0.65, pink noise 0.05-0.42; voiced speech, vowels, notes and chords below 0.03, a
// talker's consonants up to 0.3 (over -80 dBFS noise).
constexpr float kNoiseFlatness = 0.25f;

float to_db(float linear) { return 20.0f * std::log10(std::max(linear, 1e-10f)); }
float from_db(float db) { return std::pow(10.0f, db / 20.0f); }

}  // namespace

float AdaptiveDigitalGainController::room_db(float power) const {
  const float dbfs = 10.0f * std::log10(std::max(power, 1e-20f));
  return std::max(0.0f, config_.max_output_noise_level_dbfs - dbfs);
}

bool AdaptiveDigitalGainController::sounds_like_noise(std::span<float* const> channels,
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
  return flatness_.measure(std::span(loudest, frames)) >= kNoiseFlatness;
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
  const float next_db =
      std::min(std::clamp(target, gain_db_ - step, gain_db_ + step), noise_room_db);
  const float rising_db = std::min(next_db, applied_db_ + kGuardReleaseDb);

  // The noise the current frames carry, whatever the detector says: it calls a noise that
  // starts or grows speech for a few seconds, and the estimate above waits for it.
  const bool dip = frame_power < kDipRatio * recent_peak_power_;
  recent_peak_power_ = std::max(frame_power, kPeakDecay * recent_peak_power_);
  recent_powers_[recent_next_] = frame_power;
  recent_next_ = (recent_next_ + 1) % recent_powers_.size();
  if (dip) active_frames_ = kActivityFrames;
  if (active_frames_ > 0) {
    --active_frames_;
    floor_power_ = std::min(floor_power_, frame_power);
  } else if (room_db(frame_power) < rising_db && !sounds_like_noise(channels, frames)) {
    // Asked only of a frame the floor would hold down, so most frames skip the spectrum.
    floor_power_ =
        std::min(floor_power_, *std::min_element(recent_powers_.begin(), recent_powers_.end()));
  } else {
    floor_power_ = frame_power;
  }

  // The gain applied: also within the room the floor leaves, falling at once and rising by at
  // most kGuardReleaseDb per frame, apart from the gain's own course above.
  const float applied_db = std::min(rising_db, room_db(floor_power_));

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
