// Cost of the voice activity and audio processing effects per 20-ms block, each beside Opus
// encoding of the same block in the same run: the RNN detector (two 10-ms frames) against one
// opus_encode_float (target: at most 0.3x), the audio processing instance per block (capture and
// playback), and a voice encoder's push + pop with each effect against the encoder alone.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <rnn_vad/vad.hpp>
#include <string>
#include <vector>
#include <zef/audio/apm.hpp>
#include <zef/audio/pipeline/encoder.hpp>
#include <zef/audio/vad.hpp>

namespace {

using zef::audio::apm::ApmEffect;
using zef::audio::apm::ApmSettings;
using zef::audio::pipeline::encoder::Encoder;
using zef::audio::pipeline::encoder::EncoderSettings;

constexpr std::size_t kSamples = 1920;
constexpr std::size_t kBlocks = 50;

// 20-ms stereo blocks of a voice-like signal: a buzzy 140-Hz source with two formants and a
// little noise, amplitude-modulated at a syllable rate, so the detector's network runs.
std::vector<float> voice_blocks() {
  std::vector<float> out(kBlocks * kSamples);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < out.size() / 2; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 48000.0;
    const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 4 * t);
    double v = 0;
    for (int h = 1; h <= 20; ++h)
      v += std::sin(2 * M_PI * 140 * h * t) / h *
           (1.0 + 2.0 * std::exp(-std::pow((140.0 * h - 700) / 200, 2)) +
            1.5 * std::exp(-std::pow((140.0 * h - 1200) / 250, 2)));
    const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    out[2 * i] = out[2 * i + 1] = static_cast<float>(0.08 * env * v) + 0.01f * noise;
  }
  return out;
}

const std::vector<float>& input() {
  static const std::vector<float> x = voice_blocks();
  return x;
}

void BM_OpusEncodeBlock(benchmark::State& state) {
  int rc = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &rc);
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(15));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  std::array<unsigned char, 1270> packet{};
  std::size_t i = 0;
  for (auto _ : state) {
    const float* block = input().data() + (i++ % kBlocks) * kSamples;
    benchmark::DoNotOptimize(opus_encode_float(enc, block, 960, packet.data(), packet.size()));
  }
  opus_encoder_destroy(enc);
}
BENCHMARK(BM_OpusEncodeBlock);

void BM_DetectorBlock(benchmark::State& state) {
  auto detector = rnn_vad::vad::VadState::create();
  std::array<float, 960> mono{};
  std::size_t i = 0;
  for (auto _ : state) {
    const float* block = input().data() + (i++ % kBlocks) * kSamples;
    for (std::size_t k = 0; k < 960; ++k)
      mono[k] = (block[2 * k] + block[2 * k + 1]) * 0.5f * 32768.0f;
    benchmark::DoNotOptimize(detector->process_frame(std::span(mono).first(480)));
    benchmark::DoNotOptimize(detector->process_frame(std::span(mono).last(480)));
  }
}
BENCHMARK(BM_DetectorBlock);

ApmSettings full_apm(bool v2) {
  ApmSettings s;
  s.high_pass_filter_enabled = true;
  s.echo_canceller_enabled = true;
  s.noise_suppression_level = zef::audio::apm::NoiseSuppressionLevel::High;
  s.gain_controller_version =
      v2 ? zef::audio::apm::GainControllerVersion::V2 : zef::audio::apm::GainControllerVersion::V1;
  return s;
}

// One capture block plus one block of playback (the echo canceller's render side).
void BM_ApmBlock(benchmark::State& state) {
  ApmEffect fx(48000, true, full_apm(state.range(0) != 0));
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % kBlocks;
    fx.update_playback(std::span(input()).subspan(((k + 7) % kBlocks) * kSamples, kSamples), 40);
    zef::audio::block::Block b;
    std::copy_n(input().data() + k * kSamples, kSamples, b.samples().data());
    fx.apm.process_capture(b);
    benchmark::DoNotOptimize(b.samples()[0]);
  }
}
BENCHMARK(BM_ApmBlock)->Arg(0)->Arg(1);

// Encoder push + pop at 48 kHz stereo; arg: 0 alone, 1 with VAD, 2 with APM, 3 with both.
void BM_EncoderBlock(benchmark::State& state) {
  EncoderSettings s;
  s.stereo = true;
  auto encoder = Encoder::create(0, s).value();
  const auto mode = state.range(0);
  if (mode & 1) {
    (void)encoder.pipeline()->insert_vad(
        0, zef::audio::vad::VadProcessorConfig{zef::audio::vad::SensitivityRange{}, std::nullopt});
  }
  if (mode & 2) (void)encoder.pipeline()->insert_apm(0, 48000, true, full_apm(false));
  std::array<std::uint8_t, 2048> out{};
  std::size_t i = 0;
  for (auto _ : state) {
    encoder.push(std::span<const float>(input().data() + (i++ % kBlocks) * kSamples, kSamples));
    while (true) {
      auto n = encoder.pop(out);
      if (!n || !*n) break;
    }
  }
}
BENCHMARK(BM_EncoderBlock)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "mean") {
        times[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times;
  auto ratio = [&](const char* what, const std::string& a, const std::string& b, const char* goal) {
    if (t.contains(a) && t.contains(b)) std::printf("%s: %.3f%s\n", what, t.at(a) / t.at(b), goal);
  };
  std::printf("\n");
  ratio("detector per block / opus encode of the block", "BM_DetectorBlock", "BM_OpusEncodeBlock",
        " (goal <= 0.3)");
  ratio("apm (GC1) capture+playback per block / opus encode", "BM_ApmBlock/0", "BM_OpusEncodeBlock",
        "");
  ratio("apm (GC2) capture+playback per block / opus encode", "BM_ApmBlock/1", "BM_OpusEncodeBlock",
        "");
  ratio("encoder with vad / encoder alone", "BM_EncoderBlock/1", "BM_EncoderBlock/0", "");
  ratio("encoder with apm / encoder alone", "BM_EncoderBlock/2", "BM_EncoderBlock/0", "");
  ratio("encoder with vad and apm / encoder alone", "BM_EncoderBlock/3", "BM_EncoderBlock/0", "");
  benchmark::Shutdown();
  return 0;
}
