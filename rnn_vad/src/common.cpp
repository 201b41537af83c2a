/*
 * Builds the detector's shared tables on first use: the analysis window, the FFT twiddles and the
 * 22 × 22 DCT matrix. It then computes the 22-point DCT from that matrix. Every caller reads the
 * same instance once it has been built.
 */
#include <cassert>
#include <cmath>
#include <numbers>
#include <rnn_vad/common.hpp>

namespace rnn_vad {

namespace {

CommonState build() {
  CommonState s{};
  constexpr double pi = std::numbers::pi;
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    // The window is sin(π/2 · sin²(π(i + 0.5)/960)). Its partner w[i + 480] has cos² in place of
    // sin², so the two squares add to sin² + cos² = 1.
    const double inner = std::sin(pi * (static_cast<double>(i) + 0.5) / kWindowSize);
    const auto w = static_cast<float>(std::sin(0.5 * pi * inner * inner));
    s.window[i] = w;
    // The window is symmetric, so only the first 480 samples are computed and the rest are
    // mirrored.
    s.window[kWindowSize - 1 - i] = w;
  }
  for (std::size_t k = 0; k < kFrameSize; ++k) {
    // The angle steps by π/480 for k = 0 to 479, matching the n = 480 half-size complex FFT.
    const double a = pi * static_cast<double>(k) / kFrameSize;
    s.twiddles[k] = Twiddle{static_cast<float>(std::sin(a)), static_cast<float>(std::cos(a))};
  }
  for (std::size_t i = 0; i < kBands; ++i) {
    for (std::size_t j = 0; j < kBands; ++j) {
      double v = std::cos((static_cast<double>(i) + 0.5) * static_cast<double>(j) * pi / kBands);
      // Scaling the DC column by √0.5 makes it orthonormal together with the common factor applied
      // in dct.
      if (j == 0) v *= std::sqrt(0.5);
      s.dct_table[i * kBands + j] = static_cast<float>(v);
    }
  }
  return s;
}

}  // namespace

const CommonState& common() {
  static const CommonState state = build();  // magic static: one build, others wait
  return state;
}

void dct(std::span<float> out, std::span<const float> in) {
  assert(out.size() >= kBands && in.size() >= kBands);
  const CommonState& c = common();
  for (std::size_t i = 0; i < kBands; ++i) {
    float sum = 0;
    // Reading the table at [j * 22 + i] gives out[i] = Σ in[j] cos((j + 0.5) i π / 22), which is
    // DCT-II.
    for (std::size_t j = 0; j < kBands; ++j) sum += in[j] * c.dct_table[j * kBands + i];
    // 0.30151… is √(2/22). The product is taken in double, then rounded once to float.
    out[i] = static_cast<float>(static_cast<double>(sum) * 0.30151134457776363);
  }
}

}  // namespace rnn_vad
