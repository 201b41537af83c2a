#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <ruvo_common/json/write.hpp>
#include <ruvo_common/log.hpp>
#include <string>
#include <vector>
#include <zef/audio/apm.hpp>
#include <zef/audio/pipeline.hpp>

#include "audio/apm/webrtc.hpp"
#include "audio/echo_call.hpp"
#include "audio/gain_scene.hpp"
#include "audio/signals.hpp"

// The library's own read-back of its echo canceller's options (exported, not in its installed
// headers).
extern "C" {
int WebRtcAec_extended_filter_enabled(AecCore* self);
int WebRtcAec_delay_agnostic_enabled(AecCore* self);
}

namespace zef::audio::apm {
namespace {

using block::Block;
namespace json = ruvo_common::json;
namespace log = ruvo_common::log;
namespace t = zef::audio::testing;

// 48-kHz interleaved stereo from 22,050-Hz mono speech (both channels equal).
std::vector<float> speech_48k_stereo(const std::vector<std::string>& sentences) {
  std::vector<float> out;
  for (const auto& s : sentences) {
    auto pcm = t::speech(s);
    if (!pcm) return {};
    pcm->insert(pcm->end(), 4410, 0.0f);  // 200 ms pause
    resampler::IngressResampler in(22050, false);
    std::span<const float> rest(*pcm);
    while (auto b = in.step(rest)) out.insert(out.end(), b->samples().begin(), b->samples().end());
  }
  return out;
}

Block block_at(const std::vector<float>& x, std::size_t k) {
  Block b;
  for (std::size_t i = 0; i < block::kSamplesPerBlock; ++i) {
    const std::size_t n = k * block::kSamplesPerBlock + i;
    b.samples()[i] = n < x.size() ? x[n] : 0.0f;
  }
  return b;
}

double db(double rms) { return 20 * std::log10(std::max(rms, 1e-12)); }

double rms_range(const std::vector<float>& x, std::size_t from_block, std::size_t to_block) {
  const std::size_t a = std::min(x.size(), from_block * block::kSamplesPerBlock);
  const std::size_t b = std::min(x.size(), to_block * block::kSamplesPerBlock);
  return t::rms(std::span(x).subspan(a, b - a));
}

// Runs `blocks` blocks of `capture` through `apm`, with `playback` fed first each block.
std::vector<float> run(ApmEffect& fx, const std::vector<float>& capture,
                       const std::vector<float>* playback, std::uint64_t delay_ms,
                       std::size_t blocks) {
  std::vector<float> out;
  for (std::size_t k = 0; k < blocks; ++k) {
    if (playback != nullptr) {
      const std::size_t a = std::min(playback->size(), k * block::kSamplesPerBlock);
      const std::size_t b = std::min(playback->size(), a + block::kSamplesPerBlock);
      std::vector<float> chunk(playback->begin() + a, playback->begin() + b);
      chunk.resize(block::kSamplesPerBlock, 0.0f);
      fx.update_playback(chunk, delay_ms);
    }
    Block blk = block_at(capture, k);
    fx.apm.process_capture(blk);
    out.insert(out.end(), blk.samples().begin(), blk.samples().end());
  }
  return out;
}

TEST(ApmSettings, DumpAndCodeNames) {
  ApmSettings s;
  EXPECT_EQ(
      json::write(to_json(s)),
      R"({"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,"gain_controller_version":null,"high_pass_filter_enabled":false,"noise_suppression_level":null,"pre_amplifier_enabled":false,"transient_suppression_enabled":false,"voice_activity_detection_mode":null})");
  s.noise_suppression_level = NoiseSuppressionLevel::Low;
  s.gain_controller_version = GainControllerVersion::V2;
  s.voice_activity_detection_mode = VadMode::VeryAggressive;
  s.echo_canceller_enabled = true;
  const std::string text = json::write(to_json(s));
  EXPECT_NE(text.find(R"("noise_suppression_level":"Low")"), std::string::npos);
  EXPECT_NE(text.find(R"("gain_controller_version":"V2")"), std::string::npos);
  EXPECT_NE(text.find(R"("voice_activity_detection_mode":"VeryAggressive")"), std::string::npos);
  EXPECT_NE(text.find(R"("echo_canceller_enabled":true)"), std::string::npos);

  const std::pair<int, std::string_view> codes[] = {
      {0, "NoError"},
      {-1, "Unspecified"},
      {-8, "BadDataLength"},
      {-11, "StreamParameterNotSet"},
      {-13, "BadStreamParameter"},
      {-14, "Unspecified"},
      {5, "Unspecified"},
      {std::numeric_limits<int>::min(), "Unspecified"}};
  for (const auto& [code, name] : codes) EXPECT_EQ(code_name(code), name) << code;
  EXPECT_EQ(initialization_failed(-2).text(), "failed to initialize apm (CreationFailed)");
  EXPECT_EQ(unknown_error().text(), "unknown apm error");
}

TEST(ApmEffect, PipelineInsertDumpAndPlaybackRule) {
  auto p = pipeline::Pipeline::create();
  ApmSettings s;
  s.noise_suppression_level = NoiseSuppressionLevel::Low;
  const auto id = p->insert_apm(0, 44100, true, s);
  ASSERT_TRUE(id);
  EXPECT_EQ(
      json::write(p->dump()),
      R"([{"config":{"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,"gain_controller_version":null,"high_pass_filter_enabled":false,"noise_suppression_level":"Low","pre_amplifier_enabled":false,"transient_suppression_enabled":false,"voice_activity_detection_mode":null},"sample_rate":44100,"stereo":true,"type":"apm"}])");
  // An empty slot stays empty; a block stays a block.
  EXPECT_FALSE(p->process(std::nullopt).value().has_value());
  EXPECT_TRUE(p->process(Block()).value().has_value());

  struct Out {
    int delay;
  };
  auto feed = [&](std::vector<float> samples, std::uint64_t delay) {
    return p->update_effect(
        *id, [&](pipeline::effect::Effect& e) -> std::expected<Out, pipeline::PipelineError> {
          e.apm()->update_playback(samples, delay);
          return Out{e.apm()->apm.stream_delay_ms()};
        });
  };
  // No block, the delay still set: less the 50 frames (1.1 ms) the resampler now holds, which
  // the canceller has not seen.
  EXPECT_EQ(feed(std::vector<float>(100, 0.1f), 70)->delay, 69);
  EXPECT_EQ(feed({}, 2147483647)->delay, 2147483646);
  EXPECT_EQ(feed({}, 2147483648ull)->delay, 0);
  EXPECT_EQ(feed({}, std::numeric_limits<std::uint64_t>::max())->delay, 0);
}

TEST(ApmEffect, DefaultSettingsStillPassTheLibrary) {
  ApmEffect fx(48000, true, ApmSettings{});
  const auto x = t::sine(440, 48000, 960 * 50, true, 0.3f);
  const auto y = run(fx, x, nullptr, 0, 50);
  const auto [corr, lag] = t::best_correlation(t::channel(x, 2, 0), t::channel(y, 2, 0), 200);
  EXPECT_GT(corr, 0.99);
  EXPECT_NEAR(db(rms_range(y, 10, 50)), db(rms_range(x, 10, 50)), 1.0);
}

TEST(ApmEffect, NonFiniteSamplesAreZeroed) {
  ApmSettings s;
  s.noise_suppression_level = NoiseSuppressionLevel::High;
  s.gain_controller_version = GainControllerVersion::V1;
  ApmEffect fx(48000, true, s);
  Block bad;
  bad.samples()[0] = std::numeric_limits<float>::quiet_NaN();
  bad.samples()[1] = -std::numeric_limits<float>::infinity();
  fx.apm.process_capture(bad);
  const auto x = t::sine(300, 48000, 960 * 20, true, 0.2f);
  const auto y = run(fx, x, nullptr, 0, 20);
  for (float v : y) ASSERT_TRUE(std::isfinite(v));
  EXPECT_GT(rms_range(y, 10, 20), 0.01);
}

TEST(ApmEffect, EchoCancellerRemovesTheFarEndAndKeepsTheNearEnd) {
  const auto far =
      speech_48k_stereo({"The weather today is sunny with a light breeze from the west.",
                         "Tomorrow we expect some clouds and perhaps a little rain.",
                         "Next week will be warmer, so plan your trips accordingly.",
                         "The weather today is sunny with a light breeze from the west."});
  const auto near = speech_48k_stereo({"Hello, can you hear me now?"});
  ASSERT_FALSE(far.empty() || near.empty()) << t::why_no_signal({"espeak-ng"});
  const std::size_t far_blocks = far.size() / block::kSamplesPerBlock;
  const std::size_t near_blocks = near.size() / block::kSamplesPerBlock;
  const std::size_t total = far_blocks + near_blocks;
  constexpr std::size_t kDelayFrames = 48 * 60;  // 60 ms acoustic path
  std::vector<float> capture(total * block::kSamplesPerBlock, 0.0f);
  std::vector<float> echo_only(capture.size(), 0.0f);
  for (std::size_t n = 0; n + 2 * kDelayFrames < far.size(); ++n) {
    echo_only[n + 2 * kDelayFrames] = 0.5f * far[n];
  }
  for (std::size_t n = 0; n < near.size(); ++n) capture[far_blocks * 1920 + n] = near[n];
  for (std::size_t n = 0; n < capture.size(); ++n) capture[n] += echo_only[n];

  log::CaptureSink sink(log::Level::Warn);
  ApmSettings s;
  s.echo_canceller_enabled = true;
  ApmEffect fx(48000, true, s);
  const auto out = run(fx, capture, &far, 60, total);
  for (const auto& r : sink.records()) ADD_FAILURE() << r.message;

  // Echo: the last third of the far-end-only part, after the canceller converged.
  const std::size_t a = far_blocks * 2 / 3, b = far_blocks;
  const double echo_in = db(rms_range(capture, a, b));
  const double echo_out = db(rms_range(out, a, b));
  // Near end: the whole near-end-only part.
  const double near_in = db(rms_range(capture, far_blocks, total));
  const double near_out = db(rms_range(out, far_blocks, total));
  std::printf("echo %.1f -> %.1f dB (drop %.1f dB), near end %.1f -> %.1f dB\n", echo_in, echo_out,
              echo_in - echo_out, near_in, near_out);
  EXPECT_GT(echo_in - echo_out, 20.0);  // measured 69 dB
  EXPECT_GT(near_out, near_in - 6.0);
  const auto [corr, lag] =
      t::best_correlation(t::channel(std::span(near).first(near.size()), 2, 0),
                          t::channel(std::span(out).subspan(far_blocks * 1920), 2, 0), 480);
  EXPECT_GT(corr, 0.7);
}

// espeak-ng speech converted by sox to `rate` mono floats (made once per text and rate). sox's
// converter is linear-phase, so versions at different rates stay sample-aligned.
const std::vector<float>& speech_at_rate(const std::string& text, std::uint32_t rate) {
  static std::map<std::pair<std::string, std::uint32_t>, std::vector<float>> made;
  auto [at, fresh] = made.try_emplace({text, rate});
  if (!fresh) return at->second;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() /
                       ("zef_apm_" + std::to_string(::getpid()) + "_" + std::to_string(rate));
  fs::create_directories(dir);
  const fs::path wav = dir / "s.wav", raw = dir / "s.f32";
  const std::string cmd = "espeak-ng -w '" + wav.string() + "' '" + text + "' >/dev/null 2>&1 && " +
                          "sox '" + wav.string() + "' -t raw -r " + std::to_string(rate) +
                          " -c 1 -b 32 -e floating-point '" + raw.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    at->second.resize(bytes.size() / 4);
    std::memcpy(at->second.data(), bytes.data(), at->second.size() * 4);
  }
  fs::remove_all(dir);
  return at->second;
}

constexpr const char* kFarEndText =
    "The weather today is sunny with a light breeze from the west. Tomorrow we expect some "
    "clouds and perhaps a little rain. Next week will be warmer, so plan your trips "
    "accordingly. The weather today is sunny with a light breeze from the west.";

// Echo reduction in dB over the last third of a far-end-only call of 22 s (seconds 15-22, where
// a canceller that re-estimates the delay after some 15 s of far-end speech shows it): the far
// end is played at `rate` in calls of `chunk` frames (default 20 ms), each handed over once it
// has been played (or, with `before_play`, as it goes to the device and starts playing), its
// echo comes back after `echo_ms` through a short synthetic room, and the application reports
// `reported_ms` as the delay. The calls end `offset_ms` after the capture blocks do (the first
// one holds silence before the far end starts). Playback calls and capture blocks come in the
// order of the times they are handed over at, as two device threads would deliver them.
double echo_reduction_db(std::uint32_t rate, int echo_ms, std::uint64_t reported_ms,
                         std::size_t chunk = 0, double offset_ms = 0, bool before_play = false) {
  t::EchoCall c;
  c.rate = rate;
  c.frames = chunk;
  c.path_ms = echo_ms;
  const auto ahead =
      before_play ? std::lround(1000.0 * (chunk == 0 ? rate / 50 : chunk) / rate) : 0;
  c.error_ms = static_cast<int>(static_cast<long>(reported_ms) - echo_ms - ahead);
  c.offset_ms = offset_ms;
  c.before_play = before_play;
  c.seconds = 22;
  const auto r = t::run_echo_call(c);
  if (r.erle_db.empty()) return NAN;
  return t::echo_reduction_over(r, 15, 22);
}

// Playback handed over once played, in the calls a device makes: 10 or 20 ms, or a buffer of its
// own size (1024 or 2048 frames are common), ending anywhere between two capture blocks (two
// devices, or one with separate capture and playback streams, have any offset), with a delay
// reported some milliseconds off, on a 70-ms echo path and on the 200 and 300 ms that Bluetooth
// and large device buffers have. The echo reduction must stay within 3 dB of that of 20-ms calls
// aligned with the capture (or of 50 dB, where those reach the microphone's noise, 63 dB under
// the echo), and within 6 dB when the delay is off. The 70-ms path is longer than the longest
// call by the 25 ms or so that the canceller needs of playback in hand.
class EchoReductionTable : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(EchoReductionTable, DoesNotDependOnCallSizeOffsetOrADelaySomeMsOff) {
  ASSERT_FALSE(speech_at_rate("test", 48000).empty()) << t::why_no_signal({"espeak-ng", "sox"});
  const struct {
    std::uint32_t rate;
    std::size_t frames;  // per playback call
    double offset_ms;    // from the end of a capture block to the end of a call
    int error_ms;        // reported delay less the true one
    int path_ms = 70;
  } cases[] = {
      {48000, 480, 1.25, 0},     {48000, 480, 2.5, 5},       {48000, 960, 2.5, 0},
      {48000, 960, 7.5, 5},      {48000, 960, 12.5, -40},    {48000, 1024, 5.3, 5},
      {48000, 1024, 7.9, -30},   {48000, 1536, 10, 0},       {48000, 1920, 30, 0},
      {48000, 2048, 2.5, 0},     {48000, 2048, 10.6, -30},   {44100, 441, 1.25, 0},
      {44100, 441, 3.75, 5},     {44100, 882, 2.5, 0},       {44100, 882, 5, 5},
      {44100, 1024, 2.9, -30},   {44100, 1024, 11.6, 5},     {44100, 1411, 14.4, 0},
      {44100, 2048, 2.5, 0},     {44100, 2048, 5.8, -30},    {32000, 640, 5, -40},
      {16000, 160, 1.25, 0},     {16000, 160, 3.75, 5},      {16000, 320, 2.5, 0},
      {16000, 320, 5, 5},        {16000, 400, 12, 0},        {16000, 512, 2.5, 5},
      {16000, 512, 8, -30},      {48000, 960, 2.5, 0, 200},  {48000, 2048, 10.6, 10, 200},
      {48000, 960, 7.5, 0, 300}, {44100, 441, 1.25, 0, 200}, {44100, 1024, 2.9, 0, 300},
      {32000, 640, 5, 0, 200},   {16000, 320, 2.5, 0, 300},  {16000, 512, 8, 10, 200},
  };
  const std::uint32_t rate = GetParam();
  const double aligned = echo_reduction_db(rate, 70, 70);
  std::printf("[ %u Hz ] 20-ms calls, aligned: %.1f dB\n", rate, aligned);
  EXPECT_GT(aligned, 35.0);
  for (const auto& c : cases) {
    if (c.rate != rate) continue;
    const double r =
        echo_reduction_db(c.rate, c.path_ms, c.path_ms + c.error_ms, c.frames, c.offset_ms);
    std::printf(
        "[ %u Hz ] %zu-frame calls (%.1f ms), %.2f ms after the capture, %d-ms path, delay %+d "
        "ms: %.1f dB\n",
        c.rate, c.frames, 1000.0 * static_cast<double>(c.frames) / c.rate, c.offset_ms, c.path_ms,
        c.error_ms, r);
    EXPECT_GE(r, std::min(aligned, 50.0) - (c.error_ms == 0 ? 3.0 : 6.0))
        << c.rate << " Hz, " << c.frames << " frames, offset " << c.offset_ms << " ms, "
        << c.path_ms << "-ms path, delay " << c.error_ms << " ms off";
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, EchoReductionTable,
                         ::testing::Values(48000u, 44100u, 32000u, 16000u),
                         [](const auto& info) { return std::to_string(info.param) + "Hz"; });

// With the delay reported right, the echo stays cancelled for the whole call: from its 6th
// second on (the canceller converges over the first 5), no second of a minute-long call falls
// under 30 dB or more than 15 dB under the call's median second. The cases are those where it
// did not while the library re-estimated the delay itself after about 15 s of far-end speech:
// echo paths of 200 and 300 ms (Bluetooth and large device buffers), 2048-frame calls on a
// 60-ms path and 512-frame calls at 16 kHz on a 40-ms one; and 20-ms calls with a delay
// reported 10 ms long, which need the margin the canceller's delay gets.
TEST(ApmEffect, EchoStaysCancelledThroughTheWholeCall) {
  ASSERT_FALSE(t::far_end(t::far_end_lines(), 60, 48000).empty())
      << t::why_no_signal({"espeak-ng", "sox"});
  const auto call = [](std::uint32_t rate, std::size_t frames, int path_ms, bool before_play,
                       int error_ms) {
    t::EchoCall c;
    c.rate = rate;
    c.frames = frames;
    c.path_ms = path_ms;
    c.before_play = before_play;
    c.error_ms = error_ms;
    c.seconds = 60;
    return c;
  };
  const t::EchoCall cases[] = {
      call(48000, 960, 200, false, 0),  call(48000, 960, 300, false, 0),
      call(48000, 2048, 60, false, 0),  call(16000, 512, 40, false, 0),
      call(48000, 960, 200, false, 10),
  };
  for (const auto& c : cases) {
    const auto r = t::run_echo_call(c);
    ASSERT_EQ(r.erle_db.size(), 60u);
    std::vector<double> sorted(r.erle_db.begin() + 6, r.erle_db.end());
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::string seconds;
    for (double v : r.erle_db) seconds += " " + std::to_string(std::lround(v));
    std::printf("[ %u Hz, %zu frames, %d-ms path%s, delay %+d ms ] median %.1f dB, per second:%s\n",
                c.rate, c.frames, c.path_ms, c.before_play ? ", before it plays" : "", c.error_ms,
                median, seconds.c_str());
    for (std::size_t s = 6; s < r.erle_db.size(); ++s) {
      EXPECT_GE(r.erle_db[s], std::max(30.0, median - 15.0))
          << c.rate << " Hz, " << c.frames << " frames, " << c.path_ms << "-ms path, second " << s;
    }
  }
}

// The hand-over that works with every buffer size: each buffer as it goes to the device, with
// the delay from then until its newest sample plays plus the echo path. The echo path then need
// not be longer than the buffer (handed over once played, a 2048-frame buffer needs one of about
// 60 ms); the canceller still wants some 20 ms of it (10 ms at 48 kHz with 20-ms calls).
TEST(ApmEffect, PlaybackHandedOverBeforeItPlaysIsCancelledOnShortEchoPaths) {
  ASSERT_FALSE(speech_at_rate("test", 48000).empty()) << t::why_no_signal({"espeak-ng", "sox"});
  const struct {
    std::uint32_t rate;
    std::size_t frames;  // per playback call
    double offset_ms;    // from the end of a capture block to the end of a call
    int path_ms;
  } cases[] = {
      {48000, 2048, 2.5, 20}, {48000, 2048, 25, 40}, {48000, 2048, 12, 60}, {48000, 960, 7.5, 10},
      {44100, 1024, 5, 20},   {16000, 512, 12, 20},  {16000, 320, 2.5, 20},
  };
  std::map<std::uint32_t, double> aligned;  // 20-ms calls handed over once played, 70-ms path
  for (const auto& c : cases) {
    if (!aligned.contains(c.rate)) aligned[c.rate] = echo_reduction_db(c.rate, 70, 70);
    const auto ahead_ms = static_cast<std::uint64_t>(std::lround(1000.0 * c.frames / c.rate));
    const double r =
        echo_reduction_db(c.rate, c.path_ms, c.path_ms + ahead_ms, c.frames, c.offset_ms, true);
    std::printf("[ %u Hz ] %zu-frame calls before they play, %d-ms path: %.1f dB (%.1f)\n", c.rate,
                c.frames, c.path_ms, r, aligned[c.rate]);
    EXPECT_GE(r, std::min(aligned[c.rate], 50.0) - 3.0)
        << c.rate << " Hz, " << c.frames << " frames, " << c.path_ms << "-ms path";
  }
}

// The canceller must see the same alignment whatever rate the application plays at: the
// playback resampler holds back up to a block, which the reported delay has to account for.
TEST(ApmEffect, EchoReductionDoesNotDependOnThePlaybackRate) {
  ASSERT_FALSE(speech_at_rate("test", 48000).empty()) << t::why_no_signal({"espeak-ng", "sox"});
  const double at48 = echo_reduction_db(48000, 30, 30);
  std::printf("echo reduction at 48000 Hz playback: %.1f dB\n", at48);
  EXPECT_GT(at48, 35.0);
  for (std::uint32_t rate : {16000u, 32000u, 44100u}) {
    const double r = echo_reduction_db(rate, 30, 30);
    std::printf("echo reduction at %u Hz playback: %.1f dB\n", rate, r);
    EXPECT_NEAR(r, at48, 3.0) << rate;
  }
}

// A short burst of huge but finite samples (a broken device, a sample-format mix-up upstream),
// in the capture or in the playback, must not leave the effect unusable: every output sample
// stays finite, and from one second after the burst the output is as loud as from an effect
// that never saw the burst, with each adaptive part on.
TEST(ApmEffect, RecoversFromBurstsOfHugeSamples) {
  const auto& far = speech_at_rate(kFarEndText, 48000);
  const auto& near = speech_at_rate(
      "Hello, can you hear me now? I am talking while the other side talks as well, and I keep "
      "on talking for a while.",
      48000);
  ASSERT_FALSE(far.empty() || near.empty()) << t::why_no_signal({"espeak-ng", "sox"});
  constexpr std::size_t kBlocks = 250;                       // 5 s
  constexpr std::size_t kBurstBlock = 50, kBurstBlocks = 2;  // 40 ms at 1 s
  constexpr std::size_t kSettled = kBurstBlock + kBurstBlocks + 50;
  constexpr std::size_t kEchoFrames = 60 * 48;
  const auto noise = t::white_noise(kBlocks * block::kFramesPerBlock, 0.002f, 9);
  std::vector<float> playback(kBlocks * block::kSamplesPerBlock, 0.0f);
  std::vector<float> capture(playback.size(), 0.0f);
  for (std::size_t n = 0; n < kBlocks * block::kFramesPerBlock; ++n) {
    const float played = n < far.size() ? far[n] : 0.0f;
    const float echo = n >= kEchoFrames && n - kEchoFrames < far.size() ? far[n - kEchoFrames] : 0;
    const float talk = n < near.size() ? near[n] : 0.0f;
    playback[2 * n] = playback[2 * n + 1] = played;
    capture[2 * n] = capture[2 * n + 1] = 0.1f * talk + 0.3f * echo + noise[n];
  }
  enum class Place { None, Capture, Playback };
  const auto run_with = [&](const ApmSettings& s, Place place, float amplitude) {
    std::vector<float> cap(capture), play(playback);
    std::vector<float>& hit = place == Place::Playback ? play : cap;
    if (place != Place::None)
      for (std::size_t i = 0; i < kBurstBlocks * block::kSamplesPerBlock; ++i)
        hit[kBurstBlock * block::kSamplesPerBlock + i] =
            amplitude * std::sin(2.0f * static_cast<float>(M_PI) * 440.0f *
                                 static_cast<float>(i / 2) / 48000.0f);
    ApmEffect fx(48000, true, s);
    return run(fx, cap, &play, 60, kBlocks);
  };
  ApmSettings echo, ns, gc2;
  echo.echo_canceller_enabled = true;
  ns.noise_suppression_level = NoiseSuppressionLevel::High;
  gc2.gain_controller_version = GainControllerVersion::V2;
  const struct {
    const char* name;
    ApmSettings settings;
    Place place;
  } cases[] = {
      {"echo canceller, capture", echo, Place::Capture},
      {"echo canceller, playback", echo, Place::Playback},
      {"noise suppression, capture", ns, Place::Capture},
      {"gain controller 2, capture", gc2, Place::Capture},
  };
  for (const auto& c : cases) {
    const auto reference = run_with(c.settings, Place::None, 0);
    const double reference_db = db(rms_range(reference, kSettled, kBlocks));
    for (const float amplitude : {1e30f, 3e38f}) {
      const auto out = run_with(c.settings, c.place, amplitude);
      std::size_t non_finite = 0;
      for (float v : out) non_finite += std::isfinite(v) ? 0 : 1;
      const double level_db = db(rms_range(out, kSettled, kBlocks));
      std::printf("[ %s, burst %g ] after 1 s: %.1f dBFS (no burst: %.1f dBFS)\n", c.name,
                  static_cast<double>(amplitude), level_db, reference_db);
      EXPECT_EQ(non_finite, 0u) << c.name << ", " << amplitude;
      EXPECT_NEAR(level_db, reference_db, 1.0) << c.name << ", " << amplitude;
    }
  }
}

// Gain controller 2 promises two limits: speech peaks `headroom` (5 dB) below full scale, and
// no gain that lifts the noise above -50 dBFS. Noise louder than that at the input passes at
// 0 dB: the controller only adds gain, it never attenuates noise.
TEST(ApmEffect, GainController2KeepsItsNoiseAndPeakLimits) {
  auto talk = speech_at_rate(
      "This is a talker far from the microphone. They keep talking for a while, so that the gain "
      "can adapt. Then they pause. And then they go on talking a little longer.",
      48000);
  ASSERT_FALSE(talk.empty()) << t::why_no_signal({"espeak-ng", "sox"});
  float talk_peak = 0;
  for (float v : talk) talk_peak = std::max(talk_peak, std::abs(v));
  constexpr std::size_t kSecond = 48000;
  const struct {
    const char* name;
    double speech_peak_dbfs;  // NAN: noise only
    double noise_dbfs;        // RMS
    double talk_gain_db;      // at least this, within 0.5 dB (as measured)
  } cases[] = {
      {"noise at -80 dBFS", NAN, -80, NAN},
      {"noise at -66 dBFS", NAN, -66, NAN},
      {"noise at -58 dBFS", NAN, -58, NAN},
      {"noise at -45 dBFS", NAN, -45, NAN},
      {"quiet talker, -70 dBFS noise", -35, -70, 17.0},
      {"quiet talker, -80 dBFS noise", -40, -80, 23.8},
      {"quiet talker, -62 dBFS noise", -35, -62, 10.7},
      {"loud talker, -60 dBFS noise", -1, -60, 0.5},
  };
  for (const auto& c : cases) {
    // 2 s of noise, the talker (or more noise), 2 s of noise.
    const std::size_t middle = std::isnan(c.speech_peak_dbfs) ? 6 * kSecond : talk.size();
    const std::size_t frames =
        (4 * kSecond + middle) / block::kFramesPerBlock * block::kFramesPerBlock;
    std::vector<float> clean(frames, 0.0f);
    if (!std::isnan(c.speech_peak_dbfs)) {
      const float k = static_cast<float>(std::pow(10.0, c.speech_peak_dbfs / 20.0)) / talk_peak;
      for (std::size_t i = 0; i < talk.size(); ++i) clean[2 * kSecond + i] = k * talk[i];
    }
    // Uniform noise of amplitude a has an RMS of a / sqrt(3).
    const auto noise = t::white_noise(
        frames, static_cast<float>(std::sqrt(3.0) * std::pow(10.0, c.noise_dbfs / 20.0)), 5);
    std::vector<float> in(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) in[2 * i] = in[2 * i + 1] = clean[i] + noise[i];

    ApmSettings s;
    s.gain_controller_version = GainControllerVersion::V2;
    ApmEffect fx(48000, true, s);
    const auto out = run(fx, in, nullptr, 0, frames / block::kFramesPerBlock);

    float peak = 0;
    for (float v : out) peak = std::max(peak, std::abs(v));
    // Noise-only stretches: 100-ms windows in which the talker is silent. Their level as a
    // whole must keep the limit; single windows of white noise scatter by about 0.2 dB.
    double loudest_out = -200, loudest_in = -200, power_out = 0, power_in = 0;
    std::size_t windows = 0;
    for (std::size_t w = 0; w + 4800 <= frames; w += 4800) {
      if (t::rms(std::span<const float>(clean).subspan(w, 4800)) > 1e-7) continue;
      ++windows;
      const double out_rms = rms_range(out, w / 960, w / 960 + 5);
      const double in_rms = rms_range(in, w / 960, w / 960 + 5);
      loudest_out = std::max(loudest_out, db(out_rms));
      loudest_in = std::max(loudest_in, db(in_rms));
      power_out += out_rms * out_rms;
      power_in += in_rms * in_rms;
    }
    ASSERT_GT(windows, 20u) << c.name;
    // The talker keeps its gain: speech over its second half (the gain has adapted), in and out.
    if (!std::isnan(c.speech_peak_dbfs)) {
      const std::size_t from = (2 * kSecond + talk.size() / 2) / 960;
      const std::size_t to = (2 * kSecond + talk.size()) / 960;
      const double level_in = db(rms_range(in, from, to)), level_out = db(rms_range(out, from, to));
      const double gain = level_out - level_in;
      std::printf("[ %s ] speech %.2f -> %.2f dBFS RMS\n", c.name, level_in, level_out);
      EXPECT_GE(gain, c.talk_gain_db - 0.5) << c.name;
    }
    const double level_out = db(std::sqrt(power_out / static_cast<double>(windows)));
    const double level_in = db(std::sqrt(power_in / static_cast<double>(windows)));
    std::printf(
        "[ %s ] noise-only stretches: %.2f dBFS (input %.2f), loudest 100 ms %.2f dBFS; "
        "peak %.2f dBFS\n",
        c.name, level_out, level_in, loudest_out, db(peak));
    EXPECT_LE(level_out, std::max(-50.0, level_in) + 0.1) << c.name;
    EXPECT_LE(loudest_out, std::max(-50.0, loudest_in) + 0.5) << c.name;
    EXPECT_LE(db(peak), -5.0 + 0.01) << c.name;
  }
}

// Gain controller 2 also follows the current frames: the voice detector calls a noise that
// starts or grows (a fan switched on, traffic, a hum) speech for seconds, and the noise
// estimate waits for it. That must hold the noise, whatever its spectrum, and nothing else:
// - a noise step: the loudest 100 ms after it at most 5 dB over the noise's own level, and from
//   2 s after it no louder than it went in;
// - a talker's first syllable after a pause: the gain over the first 200 ms of the utterance
//   within 8 dB of the gain over the rest of it;
// - a vowel, note or chord held after speech: no fall of the gain by more than 6 dB within
//   100 ms, also when the stream began with that speech (the noise estimate's start-up).
// Talkers and held sounds peak at -40 dBFS over -80 dBFS white noise.
TEST(ApmEffect, GainController2HoldsNoiseStepsButNotSyllablesOrHeldSounds) {
  const auto scenes = t::gain_scene_table();
  ASSERT_FALSE(scenes.empty()) << t::why_no_signal({"espeak-ng", "sox"});
  for (const auto& scene : scenes) {
    const auto r = t::run_gain_scene(scene);
    switch (scene.check) {
      case t::SceneCheck::NoiseStep:
        std::printf("[ %s ] loudest 100 ms %+.1f dB over the noise, from 2 s on %+.1f dB\n",
                    scene.name.c_str(), r.loudest_over_db, r.later_over_db);
        EXPECT_LE(r.loudest_over_db, 5.0) << scene.name;
        EXPECT_LE(r.later_over_db, 0.5) << scene.name;
        break;
      case t::SceneCheck::FirstSyllable:
        std::printf("[ %s ] gain %.1f dB over the first 200 ms, %.1f dB after\n",
                    scene.name.c_str(), r.first200_db, r.rest_db);
        EXPECT_NEAR(r.first200_db, r.rest_db, 8.0) << scene.name;
        break;
      case t::SceneCheck::HeldSound:
        std::printf("[ %s ] widest fall of the gain in 100 ms %.1f dB\n", scene.name.c_str(),
                    r.widest_fall_db);
        EXPECT_LE(r.widest_fall_db, 6.0) << scene.name;
        break;
    }
  }
}

// The library's transient suppressor acts only on capture marked as typed on (a key press),
// which the effect cannot know: switched on, it only delayed the capture by 11.3 ms and
// suppressed nothing. The flag stays in the settings and changes no processing.
TEST(ApmEffect, TransientSuppressionFlagNeitherDelaysNorChangesTheCapture) {
  const auto& talk = speech_at_rate("Hello, can you hear me now? I keep on talking.", 48000);
  ASSERT_FALSE(talk.empty()) << t::why_no_signal({"espeak-ng", "sox"});
  std::vector<float> in(2 * talk.size());
  for (std::size_t n = 0; n < talk.size(); ++n) {
    // A key click every 300 ms beside the speech.
    const float click = n % 14400 < 48 ? 0.5f * ((n % 7) < 3 ? 1.0f : -1.0f) : 0.0f;
    in[2 * n] = in[2 * n + 1] = 0.3f * talk[n] + click;
  }
  const std::size_t blocks = talk.size() / block::kFramesPerBlock;
  ApmSettings s;
  s.transient_suppression_enabled = true;
  ApmEffect fx(48000, true, s);
  const auto out = run(fx, in, nullptr, 0, blocks);
  const auto [corr, lag] = t::best_correlation(t::channel(in, 2, 0), t::channel(out, 2, 0), 960);
  std::printf("transient suppression on: correlation %.4f at a lag of %zu samples\n", corr, lag);
  EXPECT_EQ(lag, 0u);
  EXPECT_GT(corr, 0.999);
}

TEST(ApmEffect, NoWarningsWithEchoCancellerAndNoPlayback) {
  log::CaptureSink sink(log::Level::Warn);
  ApmSettings s;
  s.echo_canceller_enabled = true;
  s.noise_suppression_level = NoiseSuppressionLevel::Moderate;
  ApmEffect fx(48000, false, s);
  const auto x = t::white_noise(1920 * 100, 0.1f, 3);
  run(fx, x, nullptr, 0, 100);
  EXPECT_TRUE(sink.records().empty());
}

TEST(ApmEffect, NoiseSuppressionLowersStationaryNoise) {
  const auto noise = t::white_noise(1920 * 250, 0.05f, 11);
  // Measured 6.3 dB (Low) and 20.0 dB (VeryHigh).
  for (auto [level, floor_db] : {std::pair{NoiseSuppressionLevel::Low, 4.0},
                                 std::pair{NoiseSuppressionLevel::VeryHigh, 12.0}}) {
    ApmSettings s;
    s.noise_suppression_level = level;
    ApmEffect fx(48000, true, s);
    const auto out = run(fx, noise, nullptr, 0, 250);
    const double drop = db(rms_range(noise, 150, 250)) - db(rms_range(out, 150, 250));
    std::printf("noise suppression level %d: %.1f dB lower\n", static_cast<int>(level), drop);
    EXPECT_GT(drop, floor_db) << static_cast<int>(level);
  }
}

TEST(ApmEffect, HighPassFilterCutsRumble) {
  ApmSettings s;
  s.high_pass_filter_enabled = true;
  ApmEffect fx(48000, true, s);
  const auto x = t::sine(30, 48000, 960 * 100, true, 0.3f);
  const auto y = run(fx, x, nullptr, 0, 100);
  EXPECT_LT(db(rms_range(y, 50, 100)), db(rms_range(x, 50, 100)) - 10);
}

TEST(ApmEffect, GainControlRaisesAQuietTalker) {
  const auto loud = speech_48k_stereo({"This is a quiet talker far from the microphone.",
                                       "They keep talking for a while so the gain can adapt.",
                                       "Gain control should bring them closer to the target."});
  ASSERT_FALSE(loud.empty()) << t::why_no_signal({"espeak-ng"});
  std::vector<float> quiet(loud);
  for (float& v : quiet) v *= 0.02f;  // about -34 dB
  const std::size_t blocks = quiet.size() / block::kSamplesPerBlock;
  for (auto version : {GainControllerVersion::V1, GainControllerVersion::V2}) {
    ApmSettings s;
    s.gain_controller_version = version;
    ApmEffect fx(48000, true, s);
    EXPECT_EQ(fx.apm.gain_controller2() != nullptr, version == GainControllerVersion::V2);
    const auto out = run(fx, quiet, nullptr, 0, blocks);
    const double in_db = db(rms_range(quiet, blocks / 2, blocks));
    const double out_db = db(rms_range(out, blocks / 2, blocks));
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::abs(v));
    std::printf("gain controller V%d: speech %.1f -> %.1f dBFS RMS, peak %.3f\n",
                static_cast<int>(version) + 1, in_db, out_db, peak);
    // Measured +5.5 dB (V1: target -16 dBFS, 3 dB compression gain) and +28 dB (V2).
    EXPECT_GT(out_db - in_db, version == GainControllerVersion::V1 ? 3.0 : 25.0);
    EXPECT_LE(peak, 1.0f);
  }
}

// The options the effect hands the library through its Config must reach it: they do only while
// every unit that instantiates the Config's templates sees the library's header with default
// visibility (audio/apm/webrtc.hpp). Read back from the library: with the experimental gain
// control still on, its manager overrides gain controller 1's settings on the first frame, and
// without the extended filter the canceller keeps its 48-ms filter.
TEST(ApmEffect, TheLibraryWorksWithTheOptionsTheEffectSets) {
  ApmSettings s;
  s.gain_controller_version = GainControllerVersion::V1;
  s.echo_canceller_enabled = true;
  ApmEffect fx(48000, true, s);
  const auto x = t::sine(440, 48000, 960 * 20, true, 0.01f);
  run(fx, x, &x, 30, 20);
  const webrtc::GainControl& gc1 = *fx.apm.library().gain_control();
  EXPECT_EQ(gc1.mode(), webrtc::GainControl::kAdaptiveDigital);
  EXPECT_EQ(gc1.target_level_dbfs(), 16);
  EXPECT_EQ(gc1.compression_gain_db(), 3);
  AecCore* aec = fx.apm.library().echo_cancellation()->aec_core();
  ASSERT_NE(aec, nullptr);
  EXPECT_EQ(WebRtcAec_extended_filter_enabled(aec), 1);
  EXPECT_EQ(WebRtcAec_delay_agnostic_enabled(aec), 0);
}

TEST(ApmEffect, SwitchingGainControllerVersions) {
  ApmSettings s;
  s.gain_controller_version = GainControllerVersion::V1;
  Apm apm(s);
  EXPECT_EQ(apm.gain_controller2(), nullptr);
  s.gain_controller_version = GainControllerVersion::V2;
  ASSERT_TRUE(apm.set_config(s));
  ASSERT_NE(apm.gain_controller2(), nullptr);
  EXPECT_FLOAT_EQ(apm.gain_controller2()->gain_db(), 15.0f);  // initial gain
  EXPECT_EQ(apm.settings(), s);
  s.gain_controller_version.reset();
  ASSERT_TRUE(apm.set_config(s));
  EXPECT_EQ(apm.gain_controller2(), nullptr);
}

TEST(AdaptiveDigitalGainController, HonoursRateNoiseCeilingAndLimiter) {
  AdaptiveDigitalGainController gc;
  std::vector<float> l(480), r(480);
  float* const ch[2] = {l.data(), r.data()};
  // A pause of digital silence first: without a non-speech frame the controller takes the
  // quietest frame for the noise, and would hold the gain down to keep that below -50 dBFS.
  gc.process(ch, 480, false);
  // Quiet speech frames: the gain rises by at most 6 dB per second (0.06 dB per frame).
  float last = gc.gain_db();
  for (int f = 0; f < 300; ++f) {
    for (std::size_t i = 0; i < 480; ++i) l[i] = r[i] = 0.003f * std::sin(0.05f * (f * 480 + i));
    gc.process(ch, 480, true);
    EXPECT_LE(gc.gain_db() - last, 0.0601f);
    last = gc.gain_db();
  }
  EXPECT_GT(gc.gain_db(), 15.0f + 5.0f);
  EXPECT_LE(gc.gain_db(), 50.0f);
  // Loud input: the limiter keeps every sample at or below -5 dBFS (the headroom).
  for (int f = 0; f < 5; ++f) {
    for (std::size_t i = 0; i < 480; ++i) l[i] = r[i] = 0.9f * std::sin(0.05f * i);
    gc.process(ch, 480, true);
    for (float v : l) ASSERT_LE(std::abs(v), 0.5624f);
  }
  // Noise at -40 dBFS between words caps the gain at -50 - (-40) = -10 dB, i.e. at 0.
  AdaptiveDigitalGainController noisy;
  for (int f = 0; f < 3000; ++f) {
    for (std::size_t i = 0; i < 480; ++i) l[i] = r[i] = (i % 2 ? 0.01f : -0.01f);
    noisy.process(ch, 480, false);
  }
  EXPECT_NEAR(noisy.noise_level_dbfs(), -40.0f, 1.0f);
  EXPECT_FLOAT_EQ(noisy.gain_db(), 0.0f);
}

}  // namespace
}  // namespace zef::audio::apm
