// VadState: speech probability of each 10-ms frame of 48-kHz mono audio on a 16-bit scale.
// The features are those of the RNNoise design (band energies of a windowed 960-point
// spectrum, cepstrum with its time differences, a pitch-correlation cepstrum, the pitch period
// and a spectral-variability measure); the recurrent network of rnn.hpp turns them into the
// probability. One detector per user; it shares only read-only tables and weights.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <rnn_vad/common.hpp>
#include <rnn_vad/fft.hpp>
#include <rnn_vad/pitch.hpp>
#include <rnn_vad/rnn.hpp>
#include <span>

namespace rnn_vad::vad {

class VadState {
 public:
  // A detector on the built-in model.
  static std::unique_ptr<VadState> create();
  // A detector that owns (a handle on) the given model.
  static std::unique_ptr<VadState> from_model_owned(rnn::RnnModel model);

  explicit VadState(rnn::RnnModel model);
  VadState(const VadState&) = delete;
  VadState& operator=(const VadState&) = delete;

  // Advances the detector by one frame of up to 480 samples (full scale +-32,768) and returns
  // the speech probability in 0..1. A frame whose band energy is below the silence floor
  // returns 0 without running the network.
  float process_frame(std::span<const float> samples);

  // The 42 features of the last frame that reached the network (for tests and diagnostics).
  std::span<const float, kFeatures> last_features() const { return features_; }
  const pitch::PitchFinder& pitch_finder() const { return pitch_; }
  std::span<const float> cepstral_memory() const { return {&cepstral_[0][0], 8 * kBands}; }

 private:
  std::array<float, kPitchBufSize> history_{};
  float mem0_ = 0, mem1_ = 0;
  rnn::RnnState network_;
  fft::RealFft fft_;
  pitch::PitchFinder pitch_;
  std::array<std::array<float, kBands>, 8> cepstral_{};
  std::size_t cepstral_index_ = 0;
  std::array<float, kFeatures> features_{};
};

}  // namespace rnn_vad::vad
