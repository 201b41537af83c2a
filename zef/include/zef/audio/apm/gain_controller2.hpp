// AdaptiveDigitalGainController: the second-generation gain control of the audio processing
// effect, which webrtc-audio-processing 0.3 lacks. Per 10-ms frame it estimates the speech
// level (the peaks of frames the library's voice detector calls speech) and the noise level
// (the mean power of the others), and steers a digital gain so that speech peaks sit
// `headroom_db` below full scale, within `max_gain_db`, changing by at most
// `max_gain_change_db_per_second`. Two limits hold on every frame:
// - the gain never lifts the noise above `max_output_noise_level_dbfs`: neither the estimated
//   noise nor the floor the current frames show, which catches a noise that starts or grows
//   while the detector calls it speech (it drops at once when the noise needs it). A level
//   that holds without the dips speech has counts as noise when its spectrum is as flat as a
//   noise's; a talker's first syllable after a pause and a held vowel, note or chord have a
//   line or shaped spectrum and keep their gain. The controller only adds gain: noise that is
//   louder than the limit at its input passes at 0 dB;
// - a limiter keeps every output sample at or below -`headroom_db` dBFS, also for a talker
//   who is that loud at the input.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <zef/audio/apm/spectral_flatness.hpp>

namespace zef::audio::apm {

struct AdaptiveDigitalConfig {
  float headroom_db = 5.0f;
  float max_gain_db = 50.0f;
  float initial_gain_db = 15.0f;
  float max_gain_change_db_per_second = 6.0f;
  float max_output_noise_level_dbfs = -50.0f;
};

class AdaptiveDigitalGainController {
 public:
  explicit AdaptiveDigitalGainController(AdaptiveDigitalConfig config = {});

  // One 10-ms frame of planar channels (each `frames` long), in place. `speech` is the voice
  // detector's decision for the frame.
  void process(std::span<float* const> channels, std::size_t frames, bool speech);

  float gain_db() const { return gain_db_; }
  float speech_level_dbfs() const { return speech_peak_dbfs_; }
  float noise_level_dbfs() const { return 10.0f * std::log10(std::max(noise_power_, 1e-20f)); }

 private:
  // The gain that leaves a frame of this power (mean square) at the noise ceiling, at least 0.
  float room_db(float power) const;
  // Whether the frame's louder channel has a spectrum about as flat as a noise's.
  bool sounds_like_noise(std::span<float* const> channels, std::size_t frames);

  AdaptiveDigitalConfig config_;
  float gain_db_;                // the adaptive gain at the end of the last frame
  float applied_db_;             // what was applied of it, within the floor's room
  float speech_peak_dbfs_;       // smoothed peak level of speech frames
  float noise_power_ = 0;        // mean square of non-speech frames, full scale 1
  float ceiling_;                // linear, -headroom: no output sample goes beyond it
  int speech_frames_ = 0;        // speech frames seen, for the estimators' start-up
  int noise_frames_ = 0;         // non-speech frames seen, for the noise estimator's start-up
  float limiter_gain_ = 1.0f;    // linear, at the end of the last frame
  float recent_peak_power_ = 0;  // frame power, falling by 1 dB per frame
  float floor_power_ = 0;        // the noise the current frames carry at most
  int active_frames_ = 0;        // frames left in which the level moves as speech does
  std::array<float, 20> recent_powers_{};  // the last 200 ms of frame powers, a ring
  std::size_t recent_next_ = 0;            // where the next frame's power goes
  SpectralFlatness flatness_;
};

}  // namespace zef::audio::apm
