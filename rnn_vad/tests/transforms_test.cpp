/*
 * Tests for the signal-processing helpers: the shared analysis window, the DCT, the real FFT, and
 * the pitch correlation and search. Each is checked against a slow double-precision or hand-built
 * reference. The FFT fixture builds one transform from the shared twiddles, feeds it 960 samples
 * and reads 481 bins, which are the non-redundant half of a real input's spectrum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <rnn_vad/common.hpp>
#include <rnn_vad/fft.hpp>
#include <rnn_vad/pitch.hpp>
#include <vector>

namespace rnn_vad {
namespace {

TEST(CommonState, WindowIsPowerComplementaryAndSymmetric) {
  const CommonState& c = common();
  // common() returns the same object on every call.
  EXPECT_EQ(&c, &common());
  for (std::size_t i = 0; i < 480; ++i) {
    // w[i]² + w[i+480]² = 1, so two frames overlapping by 480 samples recombine with unchanged
    // power.
    EXPECT_NEAR(c.window[i] * c.window[i] + c.window[i + 480] * c.window[i + 480], 1.0f, 1e-6);
    EXPECT_EQ(c.window[i], c.window[959 - i]);
  }
}

TEST(Dct, MatchesDoublePrecisionOrthonormalDct) {
  std::vector<float> in(22), out(30, 99.0f);
  for (std::size_t j = 0; j < 22; ++j) in[j] = std::cos(0.3 * j) * 3 - 1;
  dct(out, in);
  for (std::size_t i = 0; i < 22; ++i) {
    double sum = 0;
    for (std::size_t j = 0; j < 22; ++j)
      sum += in[j] * std::cos((j + 0.5) * i * M_PI / 22) * (i == 0 ? std::sqrt(0.5) : 1.0);
    EXPECT_NEAR(out[i], sum * std::sqrt(2.0 / 22), 1e-5) << i;
  }
  // The output has 30 entries prefilled with 99, so any write past index 21 would show.
  EXPECT_EQ(out[22], 99.0f);  // only the first 22 are written
}

class RealFftTest : public ::testing::Test {
 protected:
  fft::RealFft fft{common().twiddles, 480};
  std::vector<fft::Complex> out = std::vector<fft::Complex>(481);
};

TEST_F(RealFftTest, MatchesDoubleDft) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> x(960);
  for (float& v : x) v = dist(rng);
  fft.forward(x, out);
  double max_err = 0;
  for (std::size_t k = 0; k <= 480; ++k) {
    std::complex<double> sum = 0;
    for (std::size_t m = 0; m < 960; ++m)
      sum += double(x[m]) * std::polar(1.0, -2 * M_PI * k * m / 960);
    max_err =
        std::max({max_err, std::abs(sum.real() - out[k].re), std::abs(sum.imag() - out[k].im)});
  }
  EXPECT_LT(max_err, 2e-4);
  // Bin 480 is the Nyquist bin of a real input, so its imaginary part must be exactly zero.
  EXPECT_EQ(out[480].im, 0.0f);
}

TEST_F(RealFftTest, ConstantAndImpulse) {
  std::vector<float> x(960, 0.25f);
  fft.forward(x, out);
  // A constant 0.25 over 960 samples puts its whole sum, 240, into bin 0. The transform applies no
  // 1/N scaling.
  EXPECT_NEAR(out[0].re, 240.0f, 1e-3);
  for (std::size_t k = 1; k <= 480; ++k) {
    EXPECT_NEAR(out[k].re, 0.0f, 1e-4) << k;
    EXPECT_NEAR(out[k].im, 0.0f, 1e-4) << k;
  }
  std::fill(x.begin(), x.end(), 0.0f);
  x[0] = 1.0f;
  fft.forward(x, out);
  for (std::size_t k = 0; k <= 480; ++k) {
    // A unit impulse at index 0 has a flat spectrum of 1 in every bin.
    EXPECT_NEAR(out[k].re, 1.0f, 1e-6) << k;
    EXPECT_NEAR(out[k].im, 0.0f, 1e-6) << k;
  }
}

TEST(PitchXcorr, MatchesNaiveSums) {
  std::vector<float> x(37), y(37 + 11);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::sin(0.7f * i) + 0.1f * i;
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.3f * i);
  std::vector<float> c(11);
  pitch::pitch_xcorr(x, y, c, 11);  // two blocks of four and three single lags
  for (std::size_t i = 0; i < 11; ++i) {
    float sum = 0;
    // Lag i correlates x with y shifted by i, which is why y is longer than x by the lag count.
    for (std::size_t j = 0; j < x.size(); ++j) sum += x[j] * y[i + j];
    EXPECT_FLOAT_EQ(c[i], sum) << i;
  }
}

TEST(PitchFinder, ZeroHistory) {
  pitch::PitchFinder finder;
  const std::vector<float> zeros(1728, 0.0f);
  const auto r = finder.process(zeros);
  // With an all-zero history the gain is 0, and the same period is both returned and remembered.
  EXPECT_EQ(r.period, 766u);
  EXPECT_EQ(r.gain, 0.0f);
  EXPECT_EQ(finder.last_period(), 766u);
}

TEST(PitchFinder, FindsThePeriodOfVoicedSignals) {
  // Glottal-like pulse trains filtered into a vowel-ish shape, at several pitches.
  for (std::size_t period : {96u, 160u, 240u, 400u}) {
    pitch::PitchFinder finder;
    std::vector<float> x(1728);
    float lp = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const float pulse = (i % period == 0) ? 10000.0f : 0.0f;
      // A one-pole low-pass turns each impulse into a decaying pulse, and the 300·sin term adds a
      // slow component the search must ignore.
      lp = 0.9f * lp + pulse;
      x[i] = lp + 300.0f * std::sin(0.05f * static_cast<float>(i));
    }
    pitch::PitchFinder::Result r{};
    // Only the third result is checked, after the finder has already seen the signal twice.
    for (int i = 0; i < 3; ++i) r = finder.process(x);
    // The test allows a tolerance of ±2 samples around the true period.
    EXPECT_NEAR(static_cast<double>(r.period), static_cast<double>(period), 2.0) << period;
    EXPECT_GT(r.gain, 0.5f) << period;
    EXPECT_LE(r.gain, 1.0f);
  }
}

}  // namespace
}  // namespace rnn_vad
