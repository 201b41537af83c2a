// Real FFT of 2N points computed as one N-point complex FFT (KissFFT, out of place, so no call
// allocates) plus a twiddle post-processing pass. One instance per detector: the plan and
// the work buffers are its own and are reused on every call.
#pragma once

#include <kiss_fft.h>

#include <cstddef>
#include <rnn_vad/common.hpp>
#include <span>
#include <vector>

namespace rnn_vad::fft {

struct Complex {
  float re;
  float im;
};

class RealFft {
 public:
  // `twiddles` (n entries: sin and cos of pi k / n) must outlive the transform.
  RealFft(std::span<const Twiddle> twiddles, std::size_t n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  RealFft(RealFft&& other) noexcept;
  RealFft& operator=(RealFft&&) = delete;

  // Unnormalised DFT of exactly 2n real inputs into exactly n + 1 bins.
  void forward(std::span<const float> input, std::span<Complex> output);

  std::size_t points() const { return 2 * n_; }

 private:
  std::size_t n_;
  std::span<const Twiddle> twiddles_;
  kiss_fft_cfg plan_ = nullptr;
  std::vector<kiss_fft_cpx> in_;
  std::vector<kiss_fft_cpx> work_;  // n + 1: Z[n] repeats Z[0]
};

}  // namespace rnn_vad::fft
