// AdaptiveDigitalGainController: the second-generation gain control of the audio processing
// effect, which webrtc-audio-processing 0.3 lacks. Per 10-ms frame it estimates the speech
// level (frames the library's voice detector calls speech only) and the noise level (the
// others), steers a digital gain so that speech peaks sit `headroom_db` below full scale,
// within `max_gain_db`, at most `max_gain_change_db_per_second`, and never lifting the noise
// above `max_output_noise_level_dbfs`; a limiter keeps the result below full scale.
#pragma once

#include <cstddef>
#include <span>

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
  float noise_level_dbfs() const { return noise_dbfs_; }

 private:
  AdaptiveDigitalConfig config_;
  float gain_db_;              // applied at the end of the last frame
  float speech_peak_dbfs_;     // smoothed peak level of speech frames
  float noise_dbfs_;           // smoothed RMS level of non-speech frames
  int speech_frames_ = 0;      // speech frames seen, for the estimator's start-up
  float limiter_gain_ = 1.0f;  // linear, at the end of the last frame
};

}  // namespace zef::audio::apm
