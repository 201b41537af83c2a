// Pitch estimate of the detector's 1,728-sample history: the floating-point pitch analysis of
// the Opus codec's CELT layer as RNNoise uses it (half-rate downsampling with a 4th-order
// whitening filter, a coarse search at quarter rate, a fine search at half rate around the two
// coarse candidates, then removal of period doubling against the previous estimate).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>

namespace rnn_vad::pitch {

// xcorr[i] = sum_j x[j] y[i + j] for lags 0..max_pitch-1, single precision.
void pitch_xcorr(std::span<const float> x, std::span<const float> y, std::span<float> xcorr,
                 std::size_t max_pitch);

class PitchFinder {
 public:
  struct Result {
    std::size_t period;  // 60..768 samples
    float gain;          // 0..1
  };

  // x: exactly 1,728 samples. Allocates nothing; the result becomes the last estimate.
  [[nodiscard]] Result process(std::span<const float> x);

  std::size_t last_period() const { return last_period_; }
  float last_gain() const { return last_gain_; }

 private:
  std::array<float, 864> half_{};  // half-rate signal
  std::array<float, 769> ref_{};   // quarter-rate reference, then the energy table
  std::array<float, 240> target_{};
  std::array<float, 294> xcorr_{};
  std::size_t last_period_ = 0;
  float last_gain_ = 0;
};

}  // namespace rnn_vad::pitch
