/*
 * Tests the processor that marks blocks as silent or voiced, using two tests: a volume gate on the
 * block level in dBFS and a speech probability with attack and release thresholds. `step` plays
 * one pipeline step (push, then release), and `state_changes` picks the activity transitions out
 * of captured log records. Configuring the speech test makes blocks leave two behind the input; a
 * gate alone releases each block at once. Several tests synthesise speech with espeak-ng through
 * `signals.hpp`, resample it into 48 kHz stereo blocks and compare the result with a twin detector
 * or a clean run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ruvo_common/json/write.hpp>
#include <ruvo_common/log.hpp>
#include <vector>
#include <zef/audio/pipeline.hpp>
#include <zef/audio/pipeline/encoder.hpp>
#include <zef/audio/vad.hpp>

#include "audio/signals.hpp"

namespace zef::audio::vad {
namespace {

using block::Block;
namespace json = ruvo_common::json;
namespace log = ruvo_common::log;
namespace t = zef::audio::testing;

Block block_of(float value) {
  Block b;
  for (float& v : b.samples()) v = value;
  return b;
}

// Fills a block with a 220 Hz stereo sine of 960 frames; `index * 960` continues the phase, so
// consecutive indices join without a click.
Block tone_block(float amplitude, std::size_t index) {
  Block b;
  const auto s = t::sine(220.0, 48000, 960, true, amplitude, index * 960);
  std::copy(s.begin(), s.end(), b.samples().begin());
  return b;
}

// One processing step as the pipeline runs it; the block that leaves, if any.
std::optional<Block> step(VadProcessor& vad, std::optional<Block> in) {
  if (in) vad.push(std::move(*in));
  return vad.release();
}

// Keeps only the activity transition messages, in logging order, so tests can check that each
// change is logged exactly once.
std::vector<std::string> state_changes(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.message.starts_with("vad processor state changed")) out.push_back(r.message);
  return out;
}

// With neither test configured, every block leaves at once with no pre-roll and is never marked
// silent, and the processor logs a single change to active.
TEST(VadProcessor, BothTestsAbsentNeverSilent) {
  log::CaptureSink sink;
  VadProcessor vad(VadProcessorConfig{});
  for (int i = 0; i < 20; ++i) {
    auto out = step(vad, block_of(0.0f));
    ASSERT_TRUE(out.has_value()) << i;
    EXPECT_FALSE(out->silent());
    EXPECT_EQ(out->qos_timestamps().size(), 3u);  // creation + two inside the effect
  }
  EXPECT_EQ(state_changes(sink), std::vector<std::string>{"vad processor state changed to active"});
}

TEST(VadProcessor, DebugTextsInTheLog) {
  log::CaptureSink sink;
  VadProcessor vad(VadProcessorConfig{SensitivityRange{}, std::nullopt});
  // `set_config` logs the new config at debug level in the same printed form as the initial
  // config.
  vad.set_config(VadProcessorConfig{std::nullopt, SensitivityRange{-40.5f, -1e-7f}});
  std::vector<std::string> lines;
  for (const auto& r : sink.records()) {
    EXPECT_EQ(r.target, "zef::audio::vad");
    EXPECT_EQ(r.level, log::Level::Debug);
    lines.push_back(r.message);
  }
  // The float -1e-7 prints as -1e-07, and the default speech thresholds appear as 0.9 and 0.8.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "initializing vad; VadProcessorConfig { voice_activity: Some(SensitivityRange "
                "{ attack_threshold: 0.9, release_threshold: 0.8 }), volume_gate: None }",
                "applying vad config; VadProcessorConfig { voice_activity: None, volume_gate: "
                "Some(SensitivityRange { attack_threshold: -40.5, release_threshold: -1e-07 "
                "}) }"}));
}

TEST(VadProcessor, VolumeGateHangover) {
  log::CaptureSink sink;
  VadProcessor vad(VadProcessorConfig{std::nullopt, SensitivityRange{-30.0f, -40.0f}});
  // All-zero samples give a finite, very low level rather than minus infinity, so gate comparisons
  // on silence stay ordinary float comparisons.
  EXPECT_NEAR(VadProcessor::level_dbfs(block_of(0.0f).samples()), -758.6, 0.1);
  // Silence at the start: no delay, marked silent.
  auto first = step(vad, block_of(0.0f));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->silent());
  // Each loud tone block at amplitude 0.5 passes the -30 dB attack and leaves as voice straight
  // away, because the gate alone adds no delay.
  for (std::size_t i = 0; i < 5; ++i) {
    auto out = step(vad, tone_block(0.5f, i));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->silent());
  }
  // 15 silent blocks still leave as voice, the 16th as silence.
  for (int i = 1; i <= 16; ++i) {
    auto out = step(vad, block_of(0.0f));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->silent(), i == 16) << i;
    // The hang-over counts down one per silent block and stays active for 15 blocks; the 16th
    // silent block makes it inactive and leaves as silence.
    EXPECT_EQ(vad.active(), i < 16) << i;
  }
  EXPECT_EQ(state_changes(sink),
            (std::vector<std::string>{"vad processor state changed to active",
                                      "vad processor state changed to inactive"}));
}

TEST(VadProcessor, ThresholdsAtTheEdges) {
  const float level = VadProcessor::level_dbfs(block_of(0.25f).samples());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float attack;
    bool passes;
  };
  // A block passes when its level is at least the attack threshold. NaN compares false with
  // everything, so a NaN threshold never passes, and minus infinity lets every block pass.
  const Case cases[] = {
      {"equal passes", level, true},
      {"one ulp above fails", std::nextafter(level, 1000.0f), false},
      {"one ulp below passes", std::nextafter(level, -1000.0f), true},
      {"NaN fails", nan, false},
      {"minus infinity passes", -std::numeric_limits<float>::infinity(), true},
  };
  for (const Case& c : cases) {
    VadProcessor gate(VadProcessorConfig{std::nullopt, SensitivityRange{c.attack, c.attack}});
    // With only the gate configured, the first step already returns a block, so dereferencing its
    // result is valid here.
    EXPECT_EQ(!step(gate, block_of(0.25f))->silent(), c.passes) << c.name;
  }

  // The speech test: a twin detector predicts the probability the effect will see.
  auto twin = rnn_vad::vad::VadState::create();
  auto speech = t::speech("Hello there, this is a test.");
  ASSERT_TRUE(speech) << t::why_no_signal({"espeak-ng"});
  std::vector<Block> blocks;
  {
    // Turns the 22,050 Hz mono speech into 48 kHz stereo blocks; the loop takes blocks until
    // `step` returns none.
    resampler::IngressResampler in(22050, false);
    std::span<const float> rest(*speech);
    while (auto b = in.step(rest)) blocks.push_back(std::move(*b));
  }
  // The first block with a clearly non-zero probability.
  std::size_t k = 0;
  float p = 0;
  for (; k < blocks.size(); ++k) {
    std::array<float, 960> mono;
    const auto s = blocks[k].samples();
    // Averages the two channels and scales to the 16-bit range the twin detector expects, 960
    // frames per block.
    for (std::size_t i = 0; i < 960; ++i) mono[i] = (s[2 * i] + s[2 * i + 1]) * 0.5f * 32768.0f;
    const float p1 = twin->process_frame(std::span(mono).first(480));
    const float p2 = twin->process_frame(std::span(mono).last(480));
    // The block's probability is the larger of its two 480-frame halves, floored at zero. The loop
    // stops at the first block above 0.05.
    p = std::max(std::max(p1, 0.0f), p2);
    if (p > 0.05f) break;
  }
  ASSERT_LT(k, blocks.size());
  // With attack equal to the twin's probability the processor must become active by block k; one
  // ulp above it must not. This shows that the comparison is `>=` on the same value the twin
  // computes.
  for (float attack : {p, std::nextafter(p, 2.0f)}) {
    VadProcessor vad(VadProcessorConfig{SensitivityRange{attack, attack}, std::nullopt});
    for (std::size_t i = 0; i <= k; ++i) {
      Block copy;
      std::copy(blocks[i].samples().begin(), blocks[i].samples().end(), copy.samples().begin());
      vad.push(std::move(copy));
    }
    EXPECT_EQ(vad.active(), attack == p) << attack;
  }
}

TEST(VadProcessor, PreRollWithTheSpeechTest) {
  VadProcessor vad(VadProcessorConfig{SensitivityRange{0.9f, 0.8f}, std::nullopt});
  // With the speech test configured, the first two steps return nothing: those two blocks are held
  // as pre-roll.
  EXPECT_FALSE(step(vad, block_of(0.0f)));
  EXPECT_FALSE(step(vad, block_of(0.0f)));
  auto third = step(vad, block_of(0.0f));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->silent());
  const json::Value d = vad.dump();
  // The thresholds are serialised as the doubles of the float values, so 0.9f prints as
  // 0.8999999761581421.
  EXPECT_EQ(
      json::write(d),
      R"({"buffer_size":2,"type":"vad","voice_activity":{"attack_threshold":0.8999999761581421,"release_threshold":0.800000011920929},"volume_gate":null})");
  // An empty step releases nothing while the queue holds only the pre-roll.
  EXPECT_FALSE(step(vad, std::nullopt));
  EXPECT_EQ(vad.queued(), 2u);
}

// Speech between one second of silence on each side. Because the pre-roll is two blocks and
// nothing leaves during the first two pushes, `marks[j]` is the flag of block j.
TEST(VadProcessor, SpeechOnsetLeavesWithItsPreRoll) {
  auto speech = t::speech("One two three four five.");
  ASSERT_TRUE(speech) << t::why_no_signal({"espeak-ng"});
  std::vector<float> signal(22050, 0.0f);  // one second of silence first
  signal.insert(signal.end(), speech->begin(), speech->end());
  signal.insert(signal.end(), 22050, 0.0f);
  resampler::IngressResampler in(22050, false);
  std::span<const float> rest(signal);
  VadProcessor vad(VadProcessorConfig{SensitivityRange{0.9f, 0.8f}, std::nullopt});
  std::vector<bool> marks;  // silent flags in leaving order
  std::optional<std::size_t> onset;
  std::size_t pushed = 0;
  while (auto b = in.step(rest)) {
    const bool was_active = vad.active();
    vad.push(std::move(*b));
    // Records the index of the first pushed block that switched the processor from inactive to
    // active.
    if (!was_active && vad.active() && !onset) onset = pushed;
    ++pushed;
    if (auto out = vad.release()) marks.push_back(out->silent());
  }
  ASSERT_TRUE(onset.has_value());
  ASSERT_GE(*onset, 2u);
  // Blocks leave two behind: the two blocks before the onset leave marked as voice.
  EXPECT_TRUE(marks[*onset - 3]) << "block before the pre-roll stays silent";
  EXPECT_FALSE(marks[*onset - 2]);
  EXPECT_FALSE(marks[*onset - 1]);
  EXPECT_FALSE(marks[*onset]);
  // Silent start and silent end.
  EXPECT_TRUE(marks.front());
  EXPECT_TRUE(marks.back());
  std::size_t voiced = 0;
  for (bool s : marks) voiced += s ? 0 : 1;
  // 40 blocks of 20 ms are 0.8 s, a floor well under the voiced span.
  EXPECT_GT(voiced, 40u);  // about 1.5 s of speech plus hang-over
}

TEST(VadProcessor, ConfigChangesWhileActive) {
  // Gate at -20 dBFS attack / -30 release; a tone at about -26 dBFS is between the two.
  VadProcessor vad(VadProcessorConfig{std::nullopt, SensitivityRange{-20.0f, -30.0f}});
  const float mid = 0.07f;                                 // sine RMS 0.0495 => -26.1 dBFS
  EXPECT_FALSE(step(vad, tone_block(0.5f, 0))->silent());  // loud: active
  for (std::size_t i = 0; i < 20; ++i)                     // mid passes the release threshold
    EXPECT_FALSE(step(vad, tone_block(mid, i))->silent()) << i;
  // Each mid-level block stays above the -30 dB release threshold, so the hang-over is reset to
  // full every time.
  EXPECT_EQ(vad.hangover(), kHangoverBlocks);
  // A stricter attack changes nothing while active.
  vad.set_config(VadProcessorConfig{std::nullopt, SensitivityRange{-5.0f, -30.0f}});
  step(vad, tone_block(mid, 0));
  EXPECT_EQ(vad.hangover(), kHangoverBlocks);
  // A stricter release applies to the very next block.
  vad.set_config(VadProcessorConfig{std::nullopt, SensitivityRange{-5.0f, -25.0f}});
  step(vad, tone_block(mid, 0));
  // -26.1 dBFS is below the new -25 dB release threshold, so one block of the hang-over is used
  // up.
  EXPECT_EQ(vad.hangover(), kHangoverBlocks - 1);
  // Removing the gate keeps the state: the next block passes and resets the hang-over.
  vad.set_config(VadProcessorConfig{});
  step(vad, block_of(0.0f));
  // With no tests configured every block passes, which resets the hang-over to full even for a
  // zero block.
  EXPECT_EQ(vad.hangover(), kHangoverBlocks);
}

TEST(VadProcessor, RemovingTheSpeechTestKeepsTheQueue) {
  VadProcessor vad(VadProcessorConfig{SensitivityRange{0.9f, 0.8f}, std::nullopt});
  step(vad, block_of(0.0f));
  step(vad, block_of(0.0f));
  // Removing the speech test keeps the two held blocks, so each later step pushes one and releases
  // one, and the queue stays at two.
  vad.set_config(VadProcessorConfig{});
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(step(vad, block_of(0.0f)));
    EXPECT_EQ(vad.queued(), 2u);
  }
  ASSERT_TRUE(step(vad, std::nullopt));  // an empty step drains one
  EXPECT_EQ(vad.queued(), 1u);
}

TEST(VadProcessor, NonFiniteSamplesDoNotPoisonTheDetector) {
  auto speech = t::speech("Testing the detector after a burst of garbage.");
  ASSERT_TRUE(speech) << t::why_no_signal({"espeak-ng"});
  // The -200 dBFS gate passes everything except digital silence, which measures about -758.6 dBFS.
  // Whether a block is active therefore depends on the speech test.
  const VadProcessorConfig cfg{SensitivityRange{0.5f, 0.4f}, SensitivityRange{-200.0f, -200.0f}};
  VadProcessor clean(cfg), dirty(cfg);
  Block nan_block = block_of(std::numeric_limits<float>::quiet_NaN());
  nan_block.samples()[7] = std::numeric_limits<float>::infinity();
  // Each processor gets one extra block first: zeros for one, NaN with an infinity for the other.
  // The speech then reaches both at the same position.
  clean.push(block_of(0.0f));
  dirty.push(std::move(nan_block));
  resampler::IngressResampler a(22050, false), b(22050, false);
  std::span<const float> ra(*speech), rb(*speech);
  bool detected = false;
  for (;;) {
    auto x = a.step(ra);
    auto y = b.step(rb);
    if (!x || !y) break;
    clean.push(std::move(*x));
    dirty.push(std::move(*y));
    EXPECT_EQ(clean.active(), dirty.active());
    detected = detected || clean.active();
    auto oc = clean.release(), od = dirty.release();
    ASSERT_EQ(oc.has_value(), od.has_value());
    if (oc) {
      // The first block to leave is the extra one, so exact equality needs the non-finite samples
      // to leave as 0.0. Equality on every later block needs the detector state to be unaffected.
      // A block holds 1920 samples (960 stereo frames).
      for (std::size_t i = 0; i < 1920; ++i) ASSERT_EQ(oc->samples()[i], od->samples()[i]);
    }
  }
  EXPECT_TRUE(detected);  // the speech was detected at all
}

TEST(VadPipeline, HoldsTwoBlocksThenReleases) {
  auto p = pipeline::Pipeline::create();
  // Inserting at index 0 of an empty pipeline succeeds; inserting at index 2 of a one-effect
  // pipeline is rejected.
  ASSERT_TRUE(p->insert_vad(0, VadProcessorConfig{SensitivityRange{}, std::nullopt}));
  EXPECT_FALSE(p->process(block_of(0.0f)).value().has_value());
  EXPECT_FALSE(p->process(block_of(0.0f)).value().has_value());
  auto third = p->process(block_of(0.0f)).value();
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->silent());
  EXPECT_EQ(
      json::write(p->dump()),
      R"([{"buffer_size":2,"type":"vad","voice_activity":{"attack_threshold":0.8999999761581421,"release_threshold":0.800000011920929},"volume_gate":null}])");
  // The id at an index stays the same across calls.
  EXPECT_EQ(p->get_id(0).value(), p->get_id(0).value());
  EXPECT_FALSE(p->insert_vad(2, VadProcessorConfig{}).has_value());
}

TEST(VadPipeline, EncoderStopsSendingDuringSilence) {
  auto speech = t::speech("Good morning everyone.");
  ASSERT_TRUE(speech) << t::why_no_signal({"espeak-ng"});
  pipeline::encoder::EncoderSettings settings;
  settings.sample_rate = 22050;
  auto enc = pipeline::encoder::Encoder::create(0, settings);
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->pipeline()->insert_vad(0, VadProcessorConfig{SensitivityRange{}, std::nullopt}));
  std::vector<float> signal(22050 * 2, 0.0f);
  signal.insert(signal.end(), speech->begin(), speech->end());
  signal.insert(signal.end(), 22050 * 2, 0.0f);
  std::array<std::uint8_t, 1500> buf;
  std::vector<std::size_t> sent_at;  // block indices with a datagram
  std::size_t blocks = 0;
  // Pushes 441-frame chunks (20 ms at 22,050 Hz) and drains the encoder until `pop` reports no
  // datagram, recording the chunk index of each datagram.
  for (std::size_t off = 0; off + 441 <= signal.size(); off += 441) {  // 20 ms at 22,050 Hz
    enc->push(std::span(signal).subspan(off, 441));
    for (;;) {
      auto r = enc->pop(buf);
      ASSERT_TRUE(r);
      if (!*r) break;
      sent_at.push_back(blocks);
    }
    ++blocks;
  }
  ASSERT_FALSE(sent_at.empty());
  // Nothing in the leading second, nothing in the last second, speech in between.
  EXPECT_GT(sent_at.front(), 50u);
  // 50 chunks are one second. The trailing two seconds of silence minus the hang-over leave at
  // least the last second without datagrams.
  EXPECT_LT(sent_at.back(), blocks - 50);
  EXPECT_GT(sent_at.size(), 40u);
}

}  // namespace
}  // namespace zef::audio::vad
