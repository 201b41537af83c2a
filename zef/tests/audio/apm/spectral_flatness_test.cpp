#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>
#include <zef/audio/apm/spectral_flatness.hpp>

#include "audio/signals.hpp"

namespace zef::audio::apm {
namespace {

namespace t = zef::audio::testing;

// Known answers: the power spectrum of white noise has exponentially distributed bins, whose
// geometric mean is e^-gamma (0.5615) times their mean, at any level; lines and formants put
// the power into a few bins.
TEST(SpectralFlatness, NoiseNearTheTheoryLinesNearZero) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kFrames = 100, kLength = kFrames * SpectralFlatness::kPoints;
  const std::pair<double, double> formants[] = {{700, 110}, {1220, 110}, {2600, 160}};
  const std::pair<double, double> tone[] = {{440, 0.5}};
  const struct {
    const char* name;
    std::vector<float> signal;
    double mean;  // NAN: not checked
    float lowest, highest;
  } cases[] = {
      {"white noise", t::white_noise(kLength, 0.5f, 3), std::exp(-std::numbers::egamma), 0.4f,
       0.75f},
      {"white noise at -85 dBFS", t::white_noise(kLength, 1e-4f, 4),
       std::exp(-std::numbers::egamma), 0.4f, 0.75f},
      {"440-Hz tone", t::partials(kRate, kLength, tone), NAN, 0.0f, 0.001f},
      {"vowel /a/ at 120 Hz", t::vowel(kRate, kLength, 120, formants), NAN, 0.0f, 0.03f},
      {"digital silence", std::vector<float>(kLength, 0.0f), NAN, 0.0f, 0.0f},
  };
  SpectralFlatness flatness;
  for (const auto& c : cases) {
    double sum = 0;
    float lowest = 1, highest = 0;
    for (std::size_t f = 0; f < kFrames; ++f) {
      const float v = flatness.measure(
          std::span(c.signal).subspan(f * SpectralFlatness::kPoints, SpectralFlatness::kPoints));
      sum += v;
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
    std::printf("[ %s ] flatness %.4f-%.4f, mean %.4f\n", c.name, static_cast<double>(lowest),
                static_cast<double>(highest), sum / kFrames);
    EXPECT_GE(lowest, c.lowest) << c.name;
    EXPECT_LE(highest, c.highest) << c.name;
    if (!std::isnan(c.mean)) {
      EXPECT_NEAR(sum / kFrames, c.mean, 0.02) << c.name;
    }
  }
}

}  // namespace
}  // namespace zef::audio::apm
