#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <zef/audio/apm/band_levels.hpp>

#include "audio/signals.hpp"

namespace zef::audio::apm {
namespace {

namespace t = zef::audio::testing;

constexpr std::size_t kBandPoints = BandLevels::kPoints;

// The widest swing of any band's level from one measurement to the next over `frames` frames,
// each measured alone (`alone`) or with the frame before it.
float widest_band_swing(BandLevels& bands, const std::vector<float>& x, std::size_t frames,
                        bool alone) {
  float widest = 0;
  std::array<float, BandLevels::kBands> last{};
  bands.restart();
  for (std::size_t f = 0; f < frames; ++f) {
    if (alone) bands.restart();
    const auto levels = bands.measure(std::span(x).subspan(f * kBandPoints, kBandPoints));
    if (f >= 2)
      for (std::size_t b = 0; b < levels.size(); ++b)
        if (levels[b] > -200) widest = std::max(widest, std::abs(levels[b] - last[b]));
    last = levels;
  }
  return widest;
}

// Known answers: white noise spreads evenly over the bands, a tone sits in its own band,
// digital silence has no level. Mains hum's harmonics beat within a 10-ms frame; over 20 ms its
// bands hold still.
TEST(BandLevels, WhiteNoiseIsFlatAToneIsOneBandHumHoldsOver20Ms) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kFrames = 50;
  BandLevels bands;

  const auto white = t::white_noise(kFrames * kBandPoints, 0.5f, 3);
  std::array<double, BandLevels::kBands> mean{};
  for (std::size_t f = 0; f < kFrames; ++f) {
    const auto levels = bands.measure(std::span(white).subspan(f * kBandPoints, kBandPoints));
    for (std::size_t b = 0; b < mean.size(); ++b) mean[b] += levels[b] / kFrames;
  }
  const auto [lowest, highest] = std::minmax_element(mean.begin(), mean.end());
  std::printf("white noise: bands %.1f to %.1f dB\n", *lowest, *highest);
  EXPECT_LT(*highest - *lowest, 3.0);

  const std::pair<double, double> tone[] = {{1000, 0.5}};
  const auto sine = t::partials(kRate, 2 * kBandPoints, tone);
  bands.restart();
  const auto levels = bands.measure(std::span(sine).first(kBandPoints));
  const auto top = std::max_element(levels.begin(), levels.end()) - levels.begin();
  EXPECT_EQ(top, 4);  // 1000-1200 Hz
  for (std::size_t b = 0; b < levels.size(); ++b) {
    if (b + 1 < static_cast<std::size_t>(top) || b > static_cast<std::size_t>(top) + 1) {
      EXPECT_LT(levels[b], levels[top] - 30) << b;
    }
  }

  bands.restart();
  for (float level : bands.measure(std::vector<float>(kBandPoints, 0.0f))) EXPECT_EQ(level, -300);

  const auto hum = t::noise_of_kind(t::NoiseKind::Hum, kRate, kFrames * kBandPoints, 5);
  const float alone = widest_band_swing(bands, hum, kFrames, true);
  const float paired = widest_band_swing(bands, hum, kFrames, false);
  std::printf("50-Hz hum: bands swing by up to %.1f dB over 10 ms, %.1f dB over 20 ms\n", alone,
              paired);
  EXPECT_GT(alone, 20.0f);
  EXPECT_LT(paired, 8.0f);
}

}  // namespace
}  // namespace zef::audio::apm
