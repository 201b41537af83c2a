// BandLevels: the spectrum of the last 20 ms, measured as two 10-ms frames (Hann window, 480
// points), as levels in 18 bands from 200 Hz to 24 kHz, each about a quarter of an octave wide
// but at least two bins, in dB. 20 ms is a whole period of 50-Hz mains hum: its harmonics, 50 Hz
// apart, share the bins of a 10-ms frame and beat from one frame to the next. Gain controller 2
// tells a noise that steps up from a talker by how these levels move: a noise, a hum or a tone
// keeps its shape from frame to frame, speech changes it within a syllable.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

struct kiss_fftr_state;

namespace zef::audio::apm {

class BandLevels {
 public:
  static constexpr std::size_t kPoints = 480;  // 10 ms at 48 kHz
  static constexpr std::size_t kBands = 18;

  BandLevels();
  ~BandLevels();
  BandLevels(const BandLevels&) = delete;
  BandLevels& operator=(const BandLevels&) = delete;

  // Levels in dB (of each band's mean bin power) of this frame of up to kPoints samples (a
  // shorter one padded with zeros) and the one measured before it since `restart`; -300 dB for
  // a band of digital silence. Samples that are not finite count as 0.
  const std::array<float, kBands>& measure(std::span<const float> frame);
  // The next frame measured is the first.
  void restart() { have_previous_ = false; }

 private:
  struct FreePlan {
    void operator()(kiss_fftr_state* plan) const;
  };
  std::unique_ptr<kiss_fftr_state, FreePlan> plan_;
  std::array<float, kPoints> window_;
  std::array<float, kPoints> input_{};
  std::array<float, kPoints + 2> bins_{};  // kPoints / 2 + 1 complex values
  std::array<double, kBands> previous_{};  // mean bin power of each band in the last frame
  bool have_previous_ = false;
  std::array<float, kBands> levels_{};
};

}  // namespace zef::audio::apm
