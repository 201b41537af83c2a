// AdaptiveDigitalGainController: the second-generation gain control of the audio processing
// effect, which webrtc-audio-processing 0.3 lacks. Per 10-ms frame it estimates the speech
// level (the peaks of frames the library's voice detector calls speech) and the noise level
// (the mean power of the others), and steers a digital gain so that speech peaks sit
// `headroom_db` below full scale, within `max_gain_db`, changing by at most
// `max_gain_change_db_per_second`. Two limits hold on every frame:
// - the gain never lifts the noise above `max_output_noise_level_dbfs`, and a noise that steps
//   up hardly at all. The voice detector calls a noise that starts or grows speech for seconds
//   and the noise estimate waits for it, so the controller also follows the current frames: a
//   level that rises 6 dB or more over the background gets 3 dB of gain at most until its
//   spectrum changes shape as speech does within a syllable, and none once it has held its
//   shape for 300 ms (a noise of any spectrum, a hum, a tone); a talker's first syllable is
//   released within about 100 ms. A level that holds without the dips of speech for two
//   seconds after speech (a held vowel, note or chord, or a noise that began while someone
//   talked) loses its gain gradually, by at most 5 dB per 100 ms, as does a gain that a rising
//   noise estimate lowers. The controller only adds gain: noise that is louder than the limit
//   at its input passes at 0 dB;
// - a limiter keeps every output sample at or below -`headroom_db` dBFS, also for a talker
//   who is that loud at the input.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <zef/audio/apm/band_levels.hpp>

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
  // What the current frames are, apart from the voice detector's word.
  enum class Scene {
    Quiet,   // the background: its level bounds the gain through the noise ceiling
    Onset,   // a level 6 dB or more over the background (10 dB over a noise), not yet heard
             // to change shape
    Noise,   // such a level that kept its shape for 300 ms: no gain
    Speech,  // a level that changed shape, and for two seconds after its last dip
    Held,    // a level that held without dips for two seconds after speech: the gain falls
  };

  // The gain that leaves a frame of this power (mean square) at the noise ceiling, at least 0.
  float room_db(float power) const;
  // Follows the current frames; the most gain they allow.
  float scene_room_db(std::span<float* const> channels, std::size_t frames, float power);
  // An onset begins, with at most `gain_db` until it is heard to be speech.
  void start_onset(float gain_db);
  // A frame of an onset (also its first): speech, noise, a click, or not yet known.
  float onset_room_db(std::span<float* const> channels, std::size_t frames, float power);
  // How far the louder channel's band levels moved from the onset's, with their common rise
  // or fall taken out: the mean of the differences' deviations, in dB.
  float shape_change(std::span<float* const> channels, std::size_t frames);

  AdaptiveDigitalConfig config_;
  float gain_db_;              // the adaptive gain at the end of the last frame
  float applied_db_;           // what was applied of it, within the scene's room
  float speech_peak_dbfs_;     // smoothed peak level of speech frames
  float noise_power_ = 0;      // mean square of non-speech frames, full scale 1
  float ceiling_;              // linear, -headroom: no output sample goes beyond it
  int speech_frames_ = 0;      // speech frames seen, for the estimators' start-up
  int noise_frames_ = 0;       // non-speech frames seen, for the noise estimator's start-up
  float limiter_gain_ = 1.0f;  // linear, at the end of the last frame
  Scene scene_ = Scene::Quiet;
  int scene_frames_ = 0;         // frames in the current scene (Speech: frames left)
  float background_power_ = -1;  // the level onsets are measured from; -1: none yet
  float smooth_power_ = 0;       // frame power over about 50 ms
  float recent_peak_power_ = 0;  // frame power, falling by 1 dB per frame
  float held_room_db_ = 0;       // the falling room while a level is held
  float onset_gain_db_ = 0;      // the room of an onset not yet heard to be speech
  double onset_power_sum_ = 0;   // of the onset's frames, for the noise it may turn out to be
  std::array<float, BandLevels::kBands> onset_levels_{};  // mean band levels since the onset
  BandLevels bands_;
};

}  // namespace zef::audio::apm
