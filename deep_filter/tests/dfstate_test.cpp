/*
 * Checks DFState against numbers worked out by hand for the built-in setup of 48 kHz, a 960-point
 * window, 480-sample hops and 32 bands. The tests cover the band layout, the window, an analysis
 * and synthesis round trip, feature levels before and after the running normalisation, band
 * masking, the post-filter, and the refusal of an overlong hop. Each test builds its own state, so
 * no test depends on another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deep_filter/dfstate.hpp>
#include <random>

namespace deep_filter {
namespace {

// 960 points give 960 / 2 + 1 = 481 frequency bins at a 480-sample hop, which is half overlap.
DFState builtin_state() { return DFState(48000, 960, 480, 32, 2); }

TEST(ErbBands, BuiltinWidthsSumToAllBins) {
  // The widths must add up to 481, so that every bin belongs to exactly one band.
  const std::vector<std::size_t> want = {2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,
                                         2,  2,  5,  5,  7,  7,  8,  10, 12, 13, 15,
                                         18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
  const auto widths = erb_fb(48000, 960, 32, 2);
  EXPECT_EQ(widths, want);
  std::size_t sum = 0;
  for (auto w : widths) sum += w;
  EXPECT_EQ(sum, 481u);
}

TEST(DFState, WindowNormAndInitialNormStates) {
  DFState s = builtin_state();
  // With a 960-point window, the normalisation factor is 1 / 960.
  EXPECT_FLOAT_EQ(s.window_norm(), 1.0f / 960.0f);
  EXPECT_TRUE(s.mean_norm_state().empty());
  EXPECT_TRUE(s.unit_norm_state().empty());
  // Both norm states stay empty until they are initialised. The mean state then runs from -60 at
  // the first band to -90 at the last, and the 96-entry unit state runs from 0.001 down to 0.0001.
  s.init_mean_norm_state();
  s.init_unit_norm_state(96);
  ASSERT_EQ(s.mean_norm_state().size(), 32u);
  EXPECT_FLOAT_EQ(s.mean_norm_state().front(), -60.0f);
  EXPECT_NEAR(s.mean_norm_state().back(), -90.0f, 1e-4);
  ASSERT_EQ(s.unit_norm_state().size(), 96u);
  EXPECT_FLOAT_EQ(s.unit_norm_state().front(), 0.001f);
  EXPECT_NEAR(s.unit_norm_state().back(), 0.0001f, 1e-9);
  // Overlapping squared windows sum to one (perfect reconstruction at half overlap).
  for (std::size_t i = 0; i < 480; ++i) {
    // `a` and `b` are the two window samples that overlap in the output, one hop apart.
    const float a = s.window()[i], b = s.window()[i + 480];
    EXPECT_NEAR(a * a + b * b, 1.0f, 1e-6) << i;
  }
}

// Overlap-add leaves the first 480 output samples at zero, because nothing has been added yet.
// From then on, out[i] should equal in[i - 480] to within float rounding.
TEST(DFState, AnalysisThenSynthesisDelaysByOneHop) {
  DFState s = builtin_state();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> in(480 * 12), out(in.size());
  for (float& v : in) v = dist(rng);
  std::vector<Complex> spec(481);
  for (std::size_t h = 0; h < 12; ++h) {
    frame_analysis(std::span(in).subspan(h * 480, 480), spec, s);
    frame_synthesis(spec, std::span(out).subspan(h * 480, 480), s);
  }
  for (std::size_t i = 0; i < 480; ++i) EXPECT_NEAR(out[i], 0.0f, 1e-6);
  double worst = 0;
  for (std::size_t i = 480; i < out.size(); ++i)
    worst = std::max(worst, static_cast<double>(std::abs(out[i] - in[i - 480])));
  EXPECT_LT(worst, 1e-5);
}

TEST(DFState, FeaturesBeforeAndAfterNormalisation) {
  DFState s = builtin_state();
  // Every bin is 0.1, so its power is 0.01, which gives about -20 dB per band.
  std::vector<Complex> spec(481, Complex(0.1f, 0.0f));
  // Without norm states: plain dB levels; entries beyond the bands read 10·log10(1e-10).
  std::vector<float> erb(34);
  s.feat_erb(spec, 0.99f, erb);
  EXPECT_NEAR(erb[0], 10.0f * std::log10(0.01f + 1e-10f), 1e-4);
  EXPECT_NEAR(erb[33], -100.0f, 1e-4);
  std::vector<Complex> df(96);
  s.feat_spec(spec, 0.99f, df);
  // Without a unit state, the complex features are plain copies of the spectrum bins.
  EXPECT_EQ(df[5], Complex(0.1f, 0.0f));
  // With them: (level - running mean) / 40, mean updated with alpha.
  s.init_mean_norm_state();
  s.init_unit_norm_state(96);
  std::vector<float> erb32(32);
  s.feat_erb(spec, 0.99f, erb32);
  const float level = 10.0f * std::log10(0.01f + 1e-10f);
  // Worked through: level ≈ -20, mean = -59.4 - 0.2 = -59.6, and the feature is (-20 + 59.6) / 40
  // = 0.99.
  const float mean = -60.0f * 0.99f + level * 0.01f;
  EXPECT_NEAR(erb32[0], (level - mean) / 40.0f, 1e-5);
  s.feat_spec(spec, 0.99f, df);
  // The unit state starts at 0.001 and moves toward |0.1|: 0.00099 + 0.001 = 0.00199, so the
  // feature is about 0.1 / 0.0446 ≈ 2.24.
  const float unit = 0.001f * 0.99f + 0.1f * 0.01f;
  EXPECT_NEAR(df[0].real(), 0.1f / std::sqrt(unit), 1e-4);
}

TEST(DFState, MaskScalesOnlyTheBandsWithGains) {
  DFState s = builtin_state();
  std::vector<Complex> spec(481, Complex(1.0f, -1.0f));
  // Two gains cover only the first two 2-bin bands, bins 0–1 and 2–3. Bin 4 is in the third band,
  // which gets no gain, so it stays unchanged.
  const std::vector<float> gains = {0.5f, 0.25f};
  s.apply_mask(spec, gains);
  EXPECT_EQ(spec[0], Complex(0.5f, -0.5f));
  EXPECT_EQ(spec[1], Complex(0.5f, -0.5f));
  EXPECT_EQ(spec[2], Complex(0.25f, -0.25f));
  EXPECT_EQ(spec[4], Complex(1.0f, -1.0f));
}

TEST(PostFilter, EqualBinsUnchangedWeakerBinsAttenuated) {
  // Bin 0 is the same in both spectra, bin 1 is zeroed by the enhancement, and bin 2 is weaker
  // than the noisy bin. Only bin 2 should be scaled down further, to between 0.2 and 0.3.
  std::vector<Complex> noisy = {{1, 1}, {2, 0}, {1, 0}};
  std::vector<Complex> enhanced = {{1, 1}, {0, 0}, {0.3f, 0}};
  post_filter(noisy, enhanced, 0.02f);
  EXPECT_EQ(enhanced[0], Complex(1, 1));
  EXPECT_EQ(enhanced[1], Complex(0, 0));
  EXPECT_LT(enhanced[2].real(), 0.3f);
  EXPECT_GT(enhanced[2].real(), 0.2f);
}

TEST(DFStateDeathTest, HopLongerThanHalfTheWindowIsAFault) {
  // A hop of 481 is more than 960 / 2, so the constructor must throw.
  EXPECT_THROW(DFState(48000, 960, 481, 32, 2), std::logic_error);
}

}  // namespace
}  // namespace deep_filter
