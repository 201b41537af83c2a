#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <zef/audio/apm/band_levels.hpp>

namespace zef::audio::apm {

namespace {

static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float));

// First bin of each band (100 Hz per bin) and the end of the last; from 200 Hz, so that mains
// hum's lowest lines and the leakage of DC stay out.
constexpr std::array<std::size_t, BandLevels::kBands + 1> kEdges = {
    2, 4, 6, 8, 10, 13, 16, 20, 25, 31, 38, 47, 58, 71, 87, 107, 131, 161, 240};

}  // namespace

void BandLevels::FreePlan::operator()(kiss_fftr_state* plan) const { kiss_fftr_free(plan); }

BandLevels::BandLevels() : plan_(kiss_fftr_alloc(static_cast<int>(kPoints), 0, nullptr, nullptr)) {
  if (!plan_) throw std::bad_alloc();
  for (std::size_t i = 0; i < kPoints; ++i) {
    window_[i] = 0.5f - 0.5f * static_cast<float>(std::cos(2.0 * std::numbers::pi *
                                                           static_cast<double>(i) / kPoints));
  }
}

BandLevels::~BandLevels() = default;

const std::array<float, BandLevels::kBands>& BandLevels::measure(std::span<const float> frame) {
  const std::size_t n = std::min(frame.size(), kPoints);
  for (std::size_t i = 0; i < n; ++i)
    input_[i] = std::isfinite(frame[i]) ? frame[i] * window_[i] : 0.0f;
  for (std::size_t i = n; i < kPoints; ++i) input_[i] = 0.0f;
  // Out of place: kiss_fftr allocates nothing per call.
  kiss_fftr(plan_.get(), input_.data(), reinterpret_cast<kiss_fft_cpx*>(bins_.data()));
  for (std::size_t b = 0; b < kBands; ++b) {
    double sum = 0;
    for (std::size_t k = kEdges[b]; k < kEdges[b + 1]; ++k)
      sum += static_cast<double>(bins_[2 * k]) * bins_[2 * k] +
             static_cast<double>(bins_[2 * k + 1]) * bins_[2 * k + 1];
    const double mean = sum / static_cast<double>(kEdges[b + 1] - kEdges[b]);
    const double both = have_previous_ ? 0.5 * (mean + previous_[b]) : mean;
    previous_[b] = mean;
    levels_[b] = both > 1e-30 ? static_cast<float>(10.0 * std::log10(both)) : -300.0f;
  }
  have_previous_ = true;
  return levels_;
}

}  // namespace zef::audio::apm
