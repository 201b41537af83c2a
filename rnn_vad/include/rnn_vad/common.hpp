// Shared read-only tables of the voice-activity detector (analysis window, FFT twiddles, DCT
// matrix), built once per process, and the 22-point DCT over them.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <span>

namespace rnn_vad {

inline constexpr std::size_t kFrameSize = 480;   // one 10-ms hop at 48 kHz
inline constexpr std::size_t kWindowSize = 960;  // two hops
inline constexpr std::size_t kFreqSize = 481;    // bins of the 960-point real FFT
inline constexpr std::size_t kBands = 22;
inline constexpr std::size_t kPitchMaxPeriod = 768;
inline constexpr std::size_t kPitchBufSize = 1728;  // 768 + 960
inline constexpr std::size_t kFeatures = 42;

// One twiddle of the real FFT's post-processing: sin and cos of pi k / N, sine first.
struct Twiddle {
  float s;
  float c;
};

struct CommonState {
  // Power-complementary analysis window: w[i]^2 + w[i + 480]^2 = 1.
  std::array<float, kWindowSize> window;
  std::array<Twiddle, kFrameSize> twiddles;
  // Entry [i * 22 + j] = cos((i + 0.5) j pi / 22), the j = 0 column scaled by sqrt(0.5).
  std::array<float, kBands * kBands> dct_table;
};

// Built on the first call (thread-safe) and shared read-only afterwards.
const CommonState& common();

// 22-point DCT-II with orthonormal scaling; writes out[0..21].
void dct(std::span<float> out, std::span<const float> in);

}  // namespace rnn_vad
