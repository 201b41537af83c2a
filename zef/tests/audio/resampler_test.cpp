/*
 * Tests both converters. IngressResampler turns mono or stereo input at any rate into 48 kHz
 * stereo blocks: step consumes from the span it is given and returns one block at a time.
 * EgressResampler fills output spans at a device rate by pulling blocks from a source callable,
 * and reports whether the output was silent. The signal helpers create noise, tones and speech and
 * measure tone power, RMS and correlation. Parametrised suites run 8 kHz to 48 kHz in mono and
 * stereo and check exact pass-through, bounded delay without drift, level, stereo layout and
 * remainder handling. check_rate, creation logging and a speech round trip are tested as well.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <ruvo_common/log.hpp>
#include <string>
#include <zef/audio/resampler.hpp>

#include "audio/signals.hpp"

namespace zef::audio::resampler {
namespace {

using block::Block;
using block::kFramesPerBlock;
using block::kSamplesPerBlock;
namespace t = zef::audio::testing;

// Drains one push the way the voice encoder does.
std::vector<Block> push(IngressResampler& r, std::span<const float> input) {
  // step advances the span past what it consumed, so looping until it returns nothing drains the
  // push. Input that does not fill a block must still be taken into the resampler.
  std::vector<Block> blocks;
  while (auto b = r.step(input)) blocks.push_back(std::move(*b));
  EXPECT_TRUE(input.empty()) << "a push must be used up";
  return blocks;
}

// 3 × 1920 + 100 samples give three exact copies; the 100 leftover samples stay inside until more
// input arrives.
TEST(IngressResampler, PassThroughStereoCutsExactCopiesEvery1920Samples) {
  IngressResampler r(48000, true);
  const auto input = t::white_noise(3 * kSamplesPerBlock + 100, 0.9f, 1);
  auto blocks = push(r, input);
  ASSERT_EQ(blocks.size(), 3u);
  for (std::size_t b = 0; b < 3; ++b) {
    for (std::size_t i = 0; i < kSamplesPerBlock; ++i) {
      ASSERT_EQ(blocks[b].samples()[i], input[b * kSamplesPerBlock + i]);
    }
  }
}

TEST(IngressResampler, OneSampleShortOfABlockYieldsNothingUntilTheLastArrives) {
  IngressResampler r(48000, true);
  const auto input = t::white_noise(kSamplesPerBlock, 0.5f, 2);
  EXPECT_TRUE(push(r, std::span(input).first(kSamplesPerBlock - 1)).empty());
  auto blocks = push(r, std::span(input).last(1));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].samples()[kSamplesPerBlock - 1], input.back());
}

TEST(IngressResampler, PassThroughMonoSpreadsEachSampleToBothChannels) {
  IngressResampler r(48000, false);
  const auto input = t::white_noise(kFramesPerBlock, 1.0f, 3);
  auto blocks = push(r, input);
  ASSERT_EQ(blocks.size(), 1u);
  for (std::size_t i = 0; i < kFramesPerBlock; ++i) {
    // Mono is scaled by 1/√2 on both channels, so the two channels together carry the input's
    // power.
    ASSERT_EQ(blocks[0].samples()[2 * i], input[i] * 0.70710677f);
    ASSERT_EQ(blocks[0].samples()[2 * i + 1], input[i] * 0.70710677f);
  }
}

TEST(IngressResampler, BlocksAreStampedWhenTheirPredecessorCompleted) {
  IngressResampler r(48000, true);
  std::vector<float> input(2 * kSamplesPerBlock, 0.1f);
  auto blocks = push(r, input);
  ASSERT_EQ(blocks.size(), 2u);
  // The second block carries a single stamp, no earlier than the first block's.
  EXPECT_LE(blocks[0].qos_timestamps()[0], blocks[1].qos_timestamps()[0]);
  EXPECT_EQ(blocks[1].qos_timestamps().size(), 1u);
}

struct RateCase {
  std::uint32_t rate;
  bool stereo;
};

std::string case_name(const ::testing::TestParamInfo<RateCase>& info) {
  return std::to_string(info.param.rate) + (info.param.stereo ? "_stereo" : "_mono");
}

class IngressRates : public ::testing::TestWithParam<RateCase> {};

// 20 s of a 440 Hz tone pushed in uneven pieces (odd sample counts for stereo included): the
// number of block frames follows input × 48000 / rate within the filter's bounded delay at every
// point, so nothing drifts, and the tone comes out at its frequency and level.
TEST_P(IngressRates, OutputFollowsInputWithoutDriftAndKeepsTheTone) {
  const auto [rate, stereo] = GetParam();
  const std::size_t ch = stereo ? 2 : 1;
  const std::size_t total_frames = 20 * rate;
  const auto input = t::sine(440.0, rate, total_frames, stereo, 0.5f);
  IngressResampler r(rate, stereo);
  // For 44100 Hz stereo, the pieces are 882, 617 (odd, splitting a frame), 7 and 1767 samples.
  const std::size_t pieces[] = {rate / 100 * ch, rate / 143 * ch + 1, 7, rate / 50 * ch + 3};
  std::size_t pos = 0;
  std::size_t produced_frames = 0;
  std::vector<float> left;
  for (std::size_t k = 0; pos < input.size(); ++k) {
    const std::size_t n = std::min(pieces[k % 4], input.size() - pos);
    auto blocks = push(r, std::span(input).subspan(pos, n));
    pos += n;
    for (Block& b : blocks) {
      produced_frames += kFramesPerBlock;
      for (std::size_t i = 0; i < kFramesPerBlock; ++i) {
        const float l = b.samples()[2 * i];
        const float rr = b.samples()[2 * i + 1];
        if (stereo) {
          // t::sine in stereo gives right = −left, and the resampler must keep that relation.
          ASSERT_NEAR(rr, -l, 1e-5f);
        } else {
          ASSERT_EQ(rr, l);
        }
        left.push_back(l);
      }
    }
    // Expected output frames are input frames × 48000 / rate, e.g. 441 frames at 44100 Hz give
    // 480. Output may lead this by one frame and lag it by up to two blocks of filter delay.
    const double expected = static_cast<double>(pos / ch) * 48000.0 / rate;
    ASSERT_LE(static_cast<double>(produced_frames), expected + 1.0)
        << "at input frame " << pos / ch;
    ASSERT_GE(static_cast<double>(produced_frames), expected - 2.0 * kFramesPerBlock)
        << "at input frame " << pos / ch;
  }
  // Mono input is spread at 1/√2, so its level drops from 0.5 to about 0.354.
  const float level = stereo ? 0.5f : 0.5f * 0.70710677f;
  // The first second is skipped so that filter settling does not count; 10 s are measured after
  // it.
  const auto steady = std::span(left).subspan(48000, 48000 * 10);
  EXPECT_NEAR(t::tone_power(steady, 440.0, 48000), level * level / 4, level * level / 4 * 0.02);
  // A sine of amplitude A has an RMS of A / √2.
  EXPECT_NEAR(t::rms(steady), level / std::sqrt(2.0f), level * 0.01);
}

INSTANTIATE_TEST_SUITE_P(Rates, IngressRates,
                         ::testing::Values(RateCase{8000, false}, RateCase{8000, true},
                                           RateCase{16000, false}, RateCase{16000, true},
                                           RateCase{22050, false}, RateCase{22050, true},
                                           RateCase{24000, false}, RateCase{24000, true},
                                           RateCase{32000, false}, RateCase{32000, true},
                                           RateCase{44100, false}, RateCase{44100, true},
                                           RateCase{48000, false}, RateCase{48000, true}),
                         case_name);

// The converter would take a large push into its own buffer and hand it out one block per
// later push, adding up to 0.7 s of delay: a push must come out as blocks at once.
TEST(IngressResampler, ALargePushComesOutAtOnce) {
  // One second at 44100 Hz spans fifty 20-ms blocks; at least 49 must appear at once, leaving one
  // block of room for filter delay.
  for (bool stereo : {false, true}) {
    IngressResampler r(44100, stereo);
    const auto input = t::sine(440, 44100, 44100, stereo);
    auto blocks = push(r, input);
    EXPECT_GE(blocks.size(), 49u) << (stereo ? "stereo" : "mono");
    // Nothing of consequence is left behind: the next 20 ms give at most two blocks.
    EXPECT_LE(push(r, t::sine(440, 44100, 882, stereo)).size(), 2u);
  }
}

// 882 samples are whole stereo frames; 441 is odd, so every other piece ends halfway through a
// frame. Both splits must give the same blocks to 1e−5.
TEST(IngressResampler, StereoPiecesOfOddLengthGiveTheSameBlocksAsWholeFrames) {
  const auto input = t::white_noise(2 * 44100 / 5, 0.5f, 4);
  IngressResampler whole(44100, true), odd(44100, true);
  std::vector<float> a, b;
  for (std::size_t pos = 0; pos < input.size(); pos += 882) {
    for (Block& blk : push(whole, std::span(input).subspan(
                                      pos, std::min<std::size_t>(882, input.size() - pos)))) {
      a.insert(a.end(), blk.samples().begin(), blk.samples().end());
    }
  }
  for (std::size_t pos = 0; pos < input.size(); pos += 441) {
    for (Block& blk :
         push(odd, std::span(input).subspan(pos, std::min<std::size_t>(441, input.size() - pos)))) {
      b.insert(b.end(), blk.samples().begin(), blk.samples().end());
    }
  }
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), 0u);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5f) << i;
}

TEST(IngressResampler, RateTheConverterRefusesConvertsNothing) {
  // A rate of 0 is refused: step returns nothing and leaves the span untouched.
  IngressResampler r(0, false);
  const std::vector<float> input(4800, 0.5f);
  std::span<const float> rest(input);
  EXPECT_FALSE(r.step(rest).has_value());
  EXPECT_EQ(rest.size(), input.size());
}

TEST(Resamplers, CreationIsLoggedAtDebug) {
  // The sink captures records from both constructors below. Only this module's target is kept, so
  // that other log output does not disturb the comparison.
  ruvo_common::log::CaptureSink sink;
  IngressResampler in(44100, true);
  EgressResampler out(16000, false);
  std::vector<std::string> lines;
  for (const auto& r : sink.records()) {
    if (r.target == "zef::audio::resampler") {
      EXPECT_EQ(r.level, ruvo_common::log::Level::Debug);
      lines.push_back(r.message);
    }
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"creating ingress resampler with 44100 Hz (stereo: true)",
                                      "creating egress resampler with 16000 Hz (stereo: false)"}));
}

// The converter accepts ratios from 1/256 to 256. 48000 / 256 = 187.5, so 188 Hz is the lowest
// integer rate it takes, and 48000 × 256 = 12,288,000 Hz is the highest.
TEST(CheckRate, AcceptsExactlyTheRatiosTheConverterTakes) {
  const struct {
    std::uint32_t rate;
    bool ok;
  } cases[] = {{0, false},    {1, false},       {187, false},      {188, true},        {8000, true},
               {48000, true}, {12288000, true}, {12288001, false}, {UINT32_MAX, false}};
  for (const auto& c : cases) {
    auto r = check_rate(c.rate);
    EXPECT_EQ(r.has_value(), c.ok) << c.rate;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedRate);
      EXPECT_EQ(r.error().text(), fmt::format("unsupported sample rate {} Hz; must be 188 to "
                                              "12288000 Hz",
                                              c.rate));
    }
  }
}

// A source of 48 kHz blocks: a 440 Hz tone with right = -left (stereo) or right = left (mono
// tests), the silent flags given per block, counting its calls.
struct ToneSource {
  bool mirror_right = true;
  std::deque<bool> silent_flags;  // used first; then loud blocks
  std::size_t blocks = 0;
  std::size_t calls = 0;
  // The phase comes from the running block count, so consecutive blocks continue one tone. Each
  // block takes its silent flag from the front of the deque; once the deque is empty, blocks keep
  // the default flag.
  [[nodiscard]] std::expected<std::optional<Block>, Error> operator()() {
    ++calls;
    Block b;
    for (std::size_t i = 0; i < kFramesPerBlock; ++i) {
      const double t = static_cast<double>(blocks * kFramesPerBlock + i) / 48000.0;
      const float v = 0.4f * static_cast<float>(std::sin(2 * M_PI * 440.0 * t));
      b.samples()[2 * i] = v;
      b.samples()[2 * i + 1] = mirror_right ? -v : v;
    }
    if (!silent_flags.empty()) {
      b.set_silent(silent_flags.front());
      silent_flags.pop_front();
    }
    ++blocks;
    return std::optional<Block>(std::move(b));
  }
};

class EgressRates : public ::testing::TestWithParam<RateCase> {};

// 20 s of requests of uneven sizes (odd sample counts for stereo included): every request is
// filled completely, the blocks taken follow output × 48000 / rate within a bounded delay, and
// the tone comes out at its frequency and level.
TEST_P(EgressRates, RequestsAreFilledExactlyWithoutDrift) {
  const auto [rate, stereo] = GetParam();
  const std::size_t ch = stereo ? 2 : 1;
  EgressResampler r(rate, stereo);
  ToneSource source;
  // For mono output, both channels are left equal, so the mono mix can be checked at √2 × 0.4.
  source.mirror_right = stereo;
  // For 44100 Hz stereo, the sizes are 882, 1765 (odd), 3 and 642 samples.
  const std::size_t sizes[] = {rate / 100 * ch, rate / 50 * ch + 1, 3, rate / 137 * ch};
  std::vector<float> out_all;
  std::size_t written = 0;
  for (std::size_t k = 0; written < 20 * rate * ch; ++k) {
    // The buffer is prefilled with 7.0, a value the tone never reaches, so any sample left
    // unfilled is caught.
    std::vector<float> out(sizes[k % 4], 7.0f);
    auto silent = r.process(source, out);
    ASSERT_TRUE(silent.has_value()) << silent.error().text();
    EXPECT_FALSE(*silent);
    for (float v : out) ASSERT_NE(v, 7.0f);
    written += out.size();
    out_all.insert(out_all.end(), out.begin(), out.end());
    // Frames needed from blocks are written frames × 48000 / rate. The source may be at most one
    // frame behind and at most three blocks ahead of this.
    const double needed = static_cast<double>(written / ch) * 48000.0 / rate;
    const double taken = static_cast<double>(source.blocks * kFramesPerBlock);
    ASSERT_GE(taken, needed - 1.0);
    ASSERT_LE(taken, needed + 3.0 * kFramesPerBlock);
  }
  const auto left = t::channel(out_all, ch, 0);
  const auto steady = std::span(left).subspan(rate, 10 * rate);
  const float level = stereo ? 0.4f : 0.4f * 1.4142135f;
  EXPECT_NEAR(t::tone_power(steady, 440.0, rate), level * level / 4, level * level / 4 * 0.02);
  if (stereo) {
    const auto right = t::channel(out_all, ch, 1);
    // Within the second second, the right channel must mirror the left to 1e−3.
    for (std::size_t i = rate; i < 2 * rate; ++i) ASSERT_NEAR(right[i], -left[i], 1e-3f);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, EgressRates,
                         ::testing::Values(RateCase{8000, false}, RateCase{8000, true},
                                           RateCase{16000, false}, RateCase{16000, true},
                                           RateCase{22050, false}, RateCase{22050, true},
                                           RateCase{24000, false}, RateCase{24000, true},
                                           RateCase{32000, false}, RateCase{32000, true},
                                           RateCase{44100, false}, RateCase{44100, true},
                                           RateCase{48000, false}, RateCase{48000, true}),
                         case_name);

// Tiny requests must not make the converter swallow block after block: the blocks taken stay
// within a block or two of what the output needs.
TEST(EgressResampler, SmallRequestsDoNotPileUpBlocksInTheConverter) {
  for (std::uint32_t rate : {8000u, 44100u}) {
    EgressResampler r(rate, true);
    ToneSource source;
    // Each request is a single stereo frame.
    std::vector<float> out(2);
    for (int k = 0; k < 4000; ++k) ASSERT_TRUE(r.process(source, out).has_value());
    // At 8000 Hz, 4000 frames need 24,000 input frames, i.e. 25 blocks; at most two blocks beyond
    // that may be taken.
    const double needed = 4000.0 * 48000.0 / rate;
    EXPECT_LE(static_cast<double>(source.blocks * kFramesPerBlock), needed + 2.0 * kFramesPerBlock)
        << rate;
  }
}

TEST(EgressResampler, MonoMixesEqualChannelsToTheirSumOverRootTwo) {
  EgressResampler r(48000, false);
  std::vector<float> out(kFramesPerBlock);
  auto silent = r.process(
      []() -> std::expected<std::optional<Block>, Error> {
        Block b;
        for (std::size_t i = 0; i < kFramesPerBlock; ++i) {
          b.samples()[2 * i] = b.samples()[2 * i + 1] = static_cast<float>(i) / 1000.0f;
        }
        return std::optional<Block>(std::move(b));
      },
      out);
  ASSERT_TRUE(silent.has_value());
  for (std::size_t i = 0; i < kFramesPerBlock; ++i) {
    // Equal channels v and v mix to (v + v) / √2 = √2 × v.
    ASSERT_NEAR(out[i], static_cast<float>(i) / 1000.0f * 1.4142135f, 1e-6f);
  }
}

TEST(EgressResampler, EmptyRequestIsSilentAndFetchesNothing) {
  EgressResampler r(44100, true);
  ToneSource source;
  // An empty request is reported as silent, and the source is never called.
  auto silent = r.process(source, std::span<float>());
  ASSERT_TRUE(silent.has_value());
  EXPECT_TRUE(*silent);
  EXPECT_EQ(source.calls, 0u);
}

TEST(EgressResampler, RemainderComesFirstAndCountsForTheSilentFlag) {
  EgressResampler r(48000, true);
  ToneSource source;
  source.silent_flags = {false, true, true};
  std::vector<float> out(1000);
  // At 48 kHz stereo, 1000 samples come from the first, loud block, leaving 920 of its samples
  // inside.
  ASSERT_EQ(r.process(source, out).value(), false);
  EXPECT_EQ(source.blocks, 1u);
  // 920 samples of the loud block remain: the next output is not silent although the only
  // block fetched for it is.
  std::vector<float> next(kSamplesPerBlock);
  // Here 920 samples come from the loud remainder and 1000 from silent block 2.
  ASSERT_EQ(r.process(source, next).value(), false);
  EXPECT_EQ(source.blocks, 2u);
  // The loud block's last sample continues the stream where the first request stopped.
  ToneSource replay;
  Block first = std::move(*replay().value());
  // A fresh source replays block 1, so sample 1000 is where the remainder begins.
  EXPECT_EQ(next[0], first.samples()[1000]);
  // Now only the silent block's remainder and another silent block contribute.
  ASSERT_EQ(r.process(source, next).value(), true);
}

TEST(EgressResampler, SourceErrorsAreReturnedAndEmptySourcesGiveUpAfter100Calls) {
  EgressResampler r(48000, true);
  std::vector<float> out(10);
  int calls = 0;
  auto empty = r.process(
      [&]() -> std::expected<std::optional<Block>, Error> {
        ++calls;
        return std::optional<Block>();
      },
      out);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "pipeline processing failed to finish!");
  // A source that keeps returning no block is called 100 times, and then the request fails.
  EXPECT_EQ(calls, 100);

  auto failing = r.process(
      []() -> std::expected<std::optional<Block>, Error> {
        return std::unexpected(conversion_error(1));
      },
      out);
  ASSERT_FALSE(failing.has_value());
  // A source error is returned with its own kind.
  EXPECT_EQ(failing.error().kind(), ErrorKind::Conversion);
}

TEST(EgressResampler, RateTheConverterRefusesFailsEveryRequest) {
  EgressResampler r(0, false);
  ToneSource source;
  std::vector<float> out(100);
  auto result = r.process(source, out);
  ASSERT_FALSE(result.has_value());
  // With rate 0, the converter's own error text reaches every request.
  EXPECT_EQ(result.error().text(), "SRC ratio outside [1/256, 256] range.");
}

TEST(EgressResampler, StereoRequestsOfOddLengthContinueTheSameStream) {
  EgressResampler even(44100, true), odd(44100, true);
  ToneSource a, b;
  std::vector<float> x(4410 * 4), y;
  ASSERT_TRUE(even.process(a, x).has_value());
  // These pieces sum to 17,640 samples, the size of the single request, and several are odd,
  // splitting frames.
  for (std::size_t n : {1001u, 3u, 4409u, 2000u, 7u, 10220u}) {
    std::vector<float> part(n);
    ASSERT_TRUE(odd.process(b, part).has_value());
    y.insert(y.end(), part.begin(), part.end());
  }
  ASSERT_EQ(y.size(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], 1e-5f) << i;
}

// Speech through the whole road: 22,050 Hz mono into blocks and back out at 22,050 Hz gives
// the same waveform, delayed by the converters' filters, at the same level.
TEST(Resampling, SpeechSurvivesTheRoundTrip) {
  auto speech = t::speech("The quick brown fox jumps over the lazy dog");
  // Speech is synthesised with espeak-ng; without it, the assertion fails with the helper's
  // reason.
  ASSERT_TRUE(speech) << t::why_no_signal({"espeak-ng"});
  IngressResampler in(22050, false);
  std::deque<Block> blocks;
  std::span<const float> rest(*speech);
  while (auto b = in.step(rest)) blocks.push_back(std::move(*b));
  EgressResampler out(22050, false);
  // The output asks for one block fewer than the input produced, converted to 22,050 Hz frames.
  // Once the deque is empty, the lambda returns no block, and repeated empty returns make process
  // fail.
  std::vector<float> back((blocks.size() - 1) * kFramesPerBlock * 22050 / 48000);
  auto r = out.process(
      [&]() -> std::expected<std::optional<Block>, Error> {
        if (blocks.empty()) return std::optional<Block>();
        Block b = std::move(blocks.front());
        blocks.pop_front();
        return std::optional<Block>(std::move(b));
      },
      back);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The best correlation is searched over lags up to 2000 samples, which covers the two filters'
  // delay.
  auto [corr, lag] = t::best_correlation(*speech, back, 2000);
  EXPECT_GT(corr, 0.99) << "lag " << lag;
  // RMS is compared over the overlap after removing the lag, against 2% of the speech's RMS.
  const std::size_t n = back.size() - lag;
  EXPECT_NEAR(t::rms(std::span(back).subspan(lag, n)), t::rms(std::span(*speech).first(n)),
              0.02 * t::rms(*speech));
}

}  // namespace
}  // namespace zef::audio::resampler
