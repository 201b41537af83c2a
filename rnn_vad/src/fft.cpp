/*
 * Computes the spectrum of a real sequence of 2n samples using one complex FFT of size n. forward
 * packs consecutive sample pairs into complex values, runs the kiss_fft plan out of place, and
 * then splits the result into even and odd parts with the caller's twiddles to give n + 1 bins.
 * The constructor allocates the plan and both buffers once, so forward allocates nothing. The
 * twiddles are only borrowed as a span and must outlive the object. The move constructor takes the
 * plan, so only one object frees it.
 */
#include <cassert>
#include <cstdlib>
#include <rnn_vad/fft.hpp>
#include <utility>

namespace rnn_vad::fft {

RealFft::RealFft(std::span<const Twiddle> twiddles, std::size_t n)
    : n_(n),
      twiddles_(twiddles),
      plan_(kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr)),
      in_(n),
      work_(n + 1) {
  assert(twiddles.size() >= n);
  if (plan_ == nullptr) std::abort();  // out of memory at creation
}

RealFft::~RealFft() {
  if (plan_ != nullptr) kiss_fft_free(plan_);
}

RealFft::RealFft(RealFft&& other) noexcept
    : n_(other.n_),
      twiddles_(other.twiddles_),
      plan_(std::exchange(other.plan_, nullptr)),
      in_(std::move(other.in_)),
      work_(std::move(other.work_)) {}

void RealFft::forward(std::span<const float> input, std::span<Complex> output) {
  assert(input.size() == 2 * n_ && output.size() == n_ + 1);
  for (std::size_t m = 0; m < n_; ++m) in_[m] = kiss_fft_cpx{input[2 * m], input[2 * m + 1]};
  kiss_fft(plan_, in_.data(), work_.data());  // out of place: no scratch allocation
  // The packed spectrum is periodic in n, so copying bin 0 to index n lets work_[n - k] serve k =
  // 0 without a special case.
  work_[n_] = work_[0];
  for (std::size_t k = 0; k < n_; ++k) {
    const kiss_fft_cpx a = work_[k];
    const kiss_fft_cpx b = work_[n_ - k];
    const float t_re = a.r + b.r, t_im = a.i + b.i;
    const float w_re = a.r - b.r, w_im = a.i - b.i;
    const float s = twiddles_[k].s, c = twiddles_[k].c;
    output[k].re = 0.5f * (t_re + c * t_im - s * w_re);
    output[k].im = 0.5f * (w_im - s * t_im - c * w_re);
  }
  // The top bin is real: the sum of even samples minus the sum of odd samples, which is Z[0].r -
  // Z[0].i.
  output[n_] = Complex{work_[0].r - work_[0].i, 0.0f};
}

}  // namespace rnn_vad::fft
