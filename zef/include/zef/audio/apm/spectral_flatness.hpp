// SpectralFlatness: how noise-like one 10-ms frame is, as the geometric over the arithmetic
// mean of its power spectrum (Hann window, 480 points, DC and the highest bin left out). A
// noise spreads its power over the whole band with random ripple: white noise measures about
// 0.56 (e^-0.577, the ripple's own share), noise tilted like pink noise about 0.2. Sounds with
// a line spectrum or a shaped one (vowels and other voiced speech, notes, chords, tones) put
// their power into a few bins and measure below 0.05, and so does a noise tilted as steeply
// as brown noise. Gain controller 2 tells a noise that steps up from a talker's first syllable
// and from a held note by it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

struct kiss_fftr_state;

namespace zef::audio::apm {

class SpectralFlatness {
 public:
  static constexpr std::size_t kPoints = 480;  // 10 ms at 48 kHz

  SpectralFlatness();
  ~SpectralFlatness();
  SpectralFlatness(const SpectralFlatness&) = delete;
  SpectralFlatness& operator=(const SpectralFlatness&) = delete;

  // Flatness in [0, 1] of up to kPoints samples (a shorter frame is padded with zeros);
  // 0 for digital silence and for samples that are not finite.
  float measure(std::span<const float> frame);

 private:
  struct FreePlan {
    void operator()(kiss_fftr_state* plan) const;
  };
  std::unique_ptr<kiss_fftr_state, FreePlan> plan_;
  std::array<float, kPoints> window_;
  std::array<float, kPoints> input_{};
  std::array<float, kPoints + 2> bins_{};  // kPoints / 2 + 1 complex values
};

}  // namespace zef::audio::apm
