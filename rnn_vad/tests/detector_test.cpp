#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <rnn_vad/vad.hpp>
#include <rnn_vad/weights.hpp>
#include <vector>

#include "audio/signals.hpp"
#include "labelled_audio.hpp"

namespace rnn_vad::vad {
namespace {

using testing::Label;

std::vector<float> scaled(std::span<const float> x) {
  std::vector<float> out(x.begin(), x.end());
  for (float& v : out) v *= 32768.0f;
  return out;
}

// Identities that hold whatever the weights are.
TEST(VadState, WeightIndependentIdentities) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> frames;  // fed to two fresh detectors
  };
  std::vector<float> tone(480), noise(480);
  for (std::size_t i = 0; i < 480; ++i) {
    tone[i] = 8000.0f * std::sin(0.09f * static_cast<float>(i));
    noise[i] = 3000.0f * std::sin(12.9898f * static_cast<float>(i * i % 977));
  }
  const std::vector<float> zeros(480, 0.0f);
  const Case cases[] = {
      {"zeros", {zeros, zeros, zeros}},
      {"tone", {tone, tone, tone, tone}},
      {"silence then loud", {zeros, zeros, tone, noise, tone}},
      {"short frames", {std::vector<float>(100, 500.0f), std::vector<float>(700, -900.0f)}},
  };
  for (const Case& c : cases) {
    auto a = VadState::create();
    auto b = VadState::from_model_owned(*rnn::RnnModel::owned(
        std::vector<std::int8_t>(builtin_weights().begin(), builtin_weights().end())));
    for (const auto& f : c.frames) {
      const float pa = a->process_frame(f);
      EXPECT_EQ(pa, b->process_frame(f)) << c.name;
      EXPECT_GE(pa, 0.0f) << c.name;
      EXPECT_LE(pa, 1.0f) << c.name;
    }
  }
}

TEST(VadState, SilenceReturnsZeroBeforeTheNetwork) {
  auto d = VadState::create();
  const std::vector<float> zeros(480, 0.0f), tiny(480, 0.001f);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d->process_frame(zeros), 0.0f);
  EXPECT_EQ(d->process_frame(tiny), 0.0f);  // band energy far below the floor
  for (float c : d->cepstral_memory()) EXPECT_EQ(c, 0.0f);

  // A loud frame after silence writes one row and differences against zero rows.
  std::vector<float> loud(480);
  for (std::size_t i = 0; i < 480; ++i) loud[i] = 10000.0f * std::sin(0.2f * static_cast<float>(i));
  d->process_frame(loud);
  const auto mem = d->cepstral_memory();
  const auto f = d->last_features();
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_FLOAT_EQ(f[k], mem[k]);       // sum over three rows, two of them zero
    EXPECT_FLOAT_EQ(f[22 + k], mem[k]);  // current minus zero
    EXPECT_FLOAT_EQ(f[28 + k], mem[k]);  // current - 2 * 0 + 0
  }
  for (std::size_t i = 22; i < mem.size(); ++i) EXPECT_EQ(mem[i], 0.0f);
  // Seven zero rows: every zero row's nearest neighbour is at distance 0, the written row's is
  // its squared norm.
  float norm = 0;
  for (std::size_t k = 0; k < 22; ++k) norm += mem[k] * mem[k];
  EXPECT_NEAR(f[41], norm / 8 - 2.1f, 1e-3f * std::max(1.0f, norm));
}

// Speech against noise and silence on a small generated labelled set.
TEST(VadState, SeparatesSpeechFromNoiseAndSilence) {
  const auto s1 =
      testing::speech_48k("The quick brown fox jumps over the lazy dog near the river bank.", "en");
  const auto s2 = testing::speech_48k(
      "Please call me back tomorrow morning, we will discuss the plan.", "en+f3");
  const auto pink = testing::noise_48k("pinknoise", 4, -20);
  const auto brown = testing::noise_48k("brownnoise", 4, -12);
  const auto white = testing::noise_48k("whitenoise", 3, -30);
  ASSERT_TRUE(s1 && s2 && pink && brown && white)
      << zef::audio::testing::why_no_signal({"espeak-ng", "sox"});

  std::vector<testing::Frame> set;
  auto add = [&](std::vector<testing::Frame> frames) {
    for (auto& f : frames) set.push_back(std::move(f));
  };
  add(testing::label_clip(*s1, {}, 0));
  add(testing::label_clip(*s2, *pink, 0.5f));  // speech over pink noise (~+10 dB SNR)
  add(testing::label_clip({}, *pink, 1.0f));   // noise only: every frame non-speech
  add(testing::label_clip(*s1, *brown, 0.3f));
  add(testing::label_clip({}, *brown, 1.0f));
  add(testing::label_clip({}, *white, 1.0f));
  add(testing::label_clip(std::vector<float>(48000, 0.0f), {}, 0));  // digital silence

  auto detector = VadState::create();
  std::vector<float> speech, other;
  for (const auto& f : set) {
    const float p = detector->process_frame(scaled(f.samples));
    if (f.label == Label::Speech) speech.push_back(p);
    if (f.label == Label::NonSpeech) other.push_back(p);
  }
  ASSERT_GT(speech.size(), 200u);
  ASSERT_GT(other.size(), 500u);
  const double a = testing::auc(speech, other);
  double mean_s = 0, mean_o = 0;
  for (float p : speech) mean_s += p;
  for (float p : other) mean_o += p;
  mean_s /= speech.size();
  mean_o /= other.size();
  std::printf("detector: %zu speech / %zu non-speech frames, AUC %.3f, mean p %.3f vs %.3f\n",
              speech.size(), other.size(), a, mean_s, mean_o);
  RecordProperty("auc", std::to_string(a));
  EXPECT_GT(a, 0.9);                // measured 0.995
  EXPECT_GT(mean_s - mean_o, 0.5);  // measured 0.90 vs 0.01
}

}  // namespace
}  // namespace rnn_vad::vad
