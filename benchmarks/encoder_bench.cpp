// The voice encoder's cost per 20-ms block (push + pop: chain, Opus, datagram) against a bare
// opus_encode_float of the same block with the same settings, at 48 kHz stereo; and the memory
// one encoder holds. Prints the ratio (target: at most 1.15).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <opus/opus.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>
#include <zef/audio/pipeline/encoder.hpp>

#include "median_reporter.hpp"

namespace {

using zef::audio::pipeline::encoder::Encoder;
using zef::audio::pipeline::encoder::EncoderSettings;

constexpr std::size_t kFrames = 960;
constexpr std::size_t kSamples = 2 * kFrames;

// 20-ms blocks of a voice-like signal (two tones and a little noise), cycled; stereo carries the
// right channel at 0.8 of the left. encoder_bench.py builds the same mono signal from the same
// generator, so the Python and C++ figures encode identical audio.
std::vector<float> signal_blocks(std::size_t blocks, std::size_t channels) {
  const std::size_t frames = blocks * kFrames;
  std::vector<float> out(frames * channels);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < frames; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 48000.0;
    const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    const float v = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) +
                                       0.1 * std::sin(2 * M_PI * 1800 * t)) +
                    0.02f * noise;
    out[channels * i] = v;
    if (channels == 2) out[2 * i + 1] = 0.8f * v;
  }
  return out;
}

// The mono blocks as the encoder hands them to Opus: both channels equal.
std::vector<float> upmixed(const std::vector<float>& mono) {
  std::vector<float> out(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) out[2 * i] = out[2 * i + 1] = mono[i];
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

EncoderSettings mono_settings() { return EncoderSettings{}; }  // 48 kHz mono, VoIP, 32 kb/s, 15 %

// Bare libopus with the encoder's own settings and calls (stereo 48 kHz state, FEC mode 2 with
// its fallback, constant bit rate, loss, rate, signal), on stereo blocks.
void bare_opus_encode(benchmark::State& state, const EncoderSettings& s,
                      const std::vector<float>& input) {
  int rc = 0;
  OpusEncoder* enc = opus_encoder_create(
      48000, 2, s.application_voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &rc);
  if (opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(2)) != OPUS_OK) {
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  }
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(s.packet_loss_perc)));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(static_cast<opus_int32>(s.bitrate)));
  opus_encoder_ctl(enc,
                   OPUS_SET_SIGNAL(s.application_voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC));
  std::array<unsigned char, 1270> packet{};
  std::size_t i = 0;
  for (auto _ : state) {
    const float* block = input.data() + (i++ % 50) * kSamples;
    const int n = opus_encode_float(enc, block, kFrames, packet.data(), packet.size());
    benchmark::DoNotOptimize(n);
  }
  opus_encoder_destroy(enc);
}

void BM_BareOpusEncode(benchmark::State& state) {
  bare_opus_encode(state, stereo_settings(), signal_blocks(50, 2));
}
BENCHMARK(BM_BareOpusEncode);

void BM_BareOpusEncode48kMono(benchmark::State& state) {
  bare_opus_encode(state, mono_settings(), upmixed(signal_blocks(50, 1)));
}
BENCHMARK(BM_BareOpusEncode48kMono);

void BM_EncoderPushPop(benchmark::State& state) {
  const auto input = signal_blocks(50, 2);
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
  const auto input = signal_blocks(50, 1);
  auto encoder = Encoder::create(0, mono_settings()).value();
  std::array<std::uint8_t, 2048> out{};
  std::size_t i = 0;
  for (auto _ : state) {
    encoder.push(std::span<const float>(input.data() + (i++ % 50) * kFrames, kFrames));
    auto n = encoder.pop(out);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_EncoderPushPop48kMono);

// The same at 44.1 kHz mono: the resampler's share.
void BM_EncoderPushPop44kMono(benchmark::State& state) {
  const auto input = signal_blocks(50, 1);
  auto s = stereo_settings();
  s.sample_rate = 44100;
  s.stereo = false;
  auto encoder = Encoder::create(0, s).value();
  std::array<std::uint8_t, 2048> out{};
  std::size_t i = 0;
  for (auto _ : state) {
    encoder.push(std::span<const float>(input.data() + (i++ % 50) * kFrames, 882));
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // CPU time: the machine is shared, and wall time would count the waits.
  vesk_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const char* ours, const char* bare, const char* what) {
    const auto a = reporter.median(ours, "cpu_time");
    const auto b = reporter.median(bare, "cpu_time");
    if (a && b)
      std::printf("\nencoder push+pop / bare opus_encode_float (%s): %.3f (target <= 1.15)\n", what,
                  *a / *b);
  };
  ratio("BM_EncoderPushPop", "BM_BareOpusEncode", "48 kHz stereo, 128 kb/s, 20 ms");
  ratio("BM_EncoderPushPop48kMono", "BM_BareOpusEncode48kMono", "48 kHz mono, 32 kb/s, 20 ms");
  std::printf(
      "memory held by one encoder: %zu bytes at 48 kHz stereo, %zu bytes at 44.1 kHz "
      "mono (resampler included)\n",
      encoder_heap_bytes(48000, true), encoder_heap_bytes(44100, false));
  benchmark::Shutdown();
  return 0;
}
