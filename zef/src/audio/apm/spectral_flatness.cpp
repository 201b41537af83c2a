/*
 * Measures how noise-like a frame is. It applies a periodic Hann window to up to kPoints samples
 * and zero-pads any shortfall, then runs a real FFT. The result is the ratio of the geometric to
 * the arithmetic mean power over the bins strictly between DC and Nyquist. The plan and window are
 * built once, and measure reuses the input_ and bins_ members on every call.
 */
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <zef/audio/apm/spectral_flatness.hpp>

namespace zef::audio::apm {

// bins_ is a float array that is handed to kiss_fftr as interleaved real/imaginary kiss_fft_cpx
// pairs, so that layout must hold.
static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float));

void SpectralFlatness::FreePlan::operator()(kiss_fftr_state* plan) const { kiss_fftr_free(plan); }

SpectralFlatness::SpectralFlatness()
    : plan_(kiss_fftr_alloc(static_cast<int>(kPoints), 0, nullptr, nullptr)) {
  // kiss_fftr_alloc returns null when it cannot allocate; throwing here means no object exists
  // without a plan.
  if (!plan_) throw std::bad_alloc();
  for (std::size_t i = 0; i < kPoints; ++i) {
    // Periodic Hann: its side lobes fall fast enough that a vowel's valleys stay deep.
    window_[i] = 0.5f - 0.5f * static_cast<float>(std::cos(2.0 * std::numbers::pi *
                                                           static_cast<double>(i) / kPoints));
  }
}

SpectralFlatness::~SpectralFlatness() = default;

float SpectralFlatness::measure(std::span<const float> frame) {
  // Longer frames are cut to kPoints; shorter ones are zero-padded below.
  const std::size_t n = std::min(frame.size(), kPoints);
  for (std::size_t i = 0; i < n; ++i) input_[i] = frame[i] * window_[i];
  for (std::size_t i = n; i < kPoints; ++i) input_[i] = 0.0f;
  // Out of place: kiss_fftr allocates nothing per call.
  kiss_fftr(plan_.get(), input_.data(), reinterpret_cast<kiss_fft_cpx*>(bins_.data()));
  // DC and Nyquist are left out; if kPoints were 512, that would leave bins 1 to 255, which is 255
  // bins.
  constexpr std::size_t kFirst = 1, kLast = kPoints / 2 - 1;
  double sum = 0, log_sum = 0;
  for (std::size_t k = kFirst; k <= kLast; ++k) {
    const float power = bins_[2 * k] * bins_[2 * k] + bins_[2 * k + 1] * bins_[2 * k + 1];
    sum += power;
    // The tiny offset keeps log of an empty bin finite, so a single zero bin cannot pull the
    // geometric mean to zero through -inf.
    log_sum += std::log(power + 1e-30f);
  }
  constexpr double kBins = kLast - kFirst + 1;
  // The negated comparison also sends a NaN sum to 0.
  if (!(sum > 1e-30 * kBins)) return 0.0f;  // digital silence
  // This is 1 for a perfectly flat spectrum and near 0 for a peaky one, and it never exceeds 1 for
  // finite powers.
  const double flatness = std::exp(log_sum / kBins) / (sum / kBins);
  return std::isfinite(flatness) ? static_cast<float>(flatness) : 0.0f;
}

}  // namespace zef::audio::apm
