// The voice encoder's cost per 20-ms block (push + pop: chain, Opus, datagram) against a bare
// opus_encode_float of the same block with the same settings, at 48 kHz stereo; and the memory
// one encoder holds. Prints the ratio (target: at most 1.15).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <opus/opus.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>
#include <zef/audio/pipeline/encoder.hpp>

namespace {

using zef::audio::pipeline::encoder::Encoder;
using zef::audio::pipeline::encoder::EncoderSettings;

constexpr std::size_t kSamples = 1920;

// 20-ms blocks of a voice-like signal (two tones and a little noise), cycled.
std::vector<float> signal_blocks(std::size_t blocks) {
  std::vector<float> out(blocks * kSamples);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < out.size() / 2; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 48000.0;
    const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    const float v = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) +
                                       0.1 * std::sin(2 * M_PI * 1800 * t)) +
                    0.02f * noise;
    out[2 * i] = v;
    out[2 * i + 1] = 0.8f * v;
  }
  return out;
}

EncoderSettings stereo_settings() {
  EncoderSettings s;
  s.sample_rate = 48000;
  s.stereo = true;
  s.application_voip = true;
  s.bitrate = 128000;
  s.packet_loss_perc = 15;
  return s;
}

void BM_BareOpusEncode(benchmark::State& state) {
  const auto input = signal_blocks(50);
  int rc = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &rc);
  if (opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(2)) != OPUS_OK) {
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  }
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(15));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  std::array<unsigned char, 1270> packet{};
  std::size_t i = 0;
  for (auto _ : state) {
    const float* block = input.data() + (i++ % 50) * kSamples;
    const int n = opus_encode_float(enc, block, 960, packet.data(), packet.size());
    benchmark::DoNotOptimize(n);
  }
  opus_encoder_destroy(enc);
}
BENCHMARK(BM_BareOpusEncode);

void BM_EncoderPushPop(benchmark::State& state) {
  const auto input = signal_blocks(50);
  auto encoder = Encoder::create(0, stereo_settings()).value();
  std::array<std::uint8_t, 2048> out{};
  std::size_t i = 0;
  for (auto _ : state) {
    encoder.push(std::span<const float>(input.data() + (i++ % 50) * kSamples, kSamples));
    auto n = encoder.pop(out);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_EncoderPushPop);

// 48 kHz mono with the voice preset: the C++ figure beside the Python one (encoder_bench.py).
void BM_EncoderPushPop48kMono(benchmark::State& state) {
  const auto input = signal_blocks(50);
  EncoderSettings s;  // 48 kHz mono, VoIP, 32 kb/s, 15 % loss
  auto encoder = Encoder::create(0, s).value();
  std::array<std::uint8_t, 2048> out{};
  std::size_t i = 0;
  for (auto _ : state) {
    encoder.push(std::span<const float>(input.data() + (i++ % 50) * kSamples, 960));
    auto n = encoder.pop(out);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_EncoderPushPop48kMono);

// The same at 44.1 kHz mono: the resampler's share.
void BM_EncoderPushPop44kMono(benchmark::State& state) {
  const auto input = signal_blocks(50);
  auto s = stereo_settings();
  s.sample_rate = 44100;
  s.stereo = false;
  auto encoder = Encoder::create(0, s).value();
  std::array<std::uint8_t, 2048> out{};
  std::size_t i = 0;
  for (auto _ : state) {
    encoder.push(std::span<const float>(input.data() + (i++ % 50) * kSamples, 882));
    while (true) {
      auto n = encoder.pop(out);
      if (!n || !*n) break;
    }
  }
}
BENCHMARK(BM_EncoderPushPop44kMono);

// Heap bytes in use after building one encoder, minus before.
std::size_t encoder_heap_bytes(std::uint32_t rate, bool stereo) {
  auto s = stereo_settings();
  s.sample_rate = rate;
  s.stereo = stereo;
  const std::size_t before = mallinfo2().uordblks;
  auto encoder = Encoder::create(0, s).value();
  const std::size_t after = mallinfo2().uordblks;
  benchmark::DoNotOptimize(encoder);
  return after - before;
}

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // CPU time: the machine is shared, and wall time would count the waits. With repetitions
    // the mean stands for the benchmark.
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "mean") {
        times[run.run_name.function_name] = run.GetAdjustedCPUTime();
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
  if (t.contains("BM_BareOpusEncode") && t.contains("BM_EncoderPushPop")) {
    std::printf(
        "\nencoder push+pop / bare opus_encode_float (48 kHz stereo, 20 ms): %.3f "
        "(target <= 1.15)\n",
        t.at("BM_EncoderPushPop") / t.at("BM_BareOpusEncode"));
  }
  std::printf(
      "memory held by one encoder: %zu bytes at 48 kHz stereo, %zu bytes at 44.1 kHz "
      "mono (resampler included)\n",
      encoder_heap_bytes(48000, true), encoder_heap_bytes(44100, false));
  benchmark::Shutdown();
  return 0;
}
