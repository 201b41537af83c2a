// The voice decoder's cost per 20-ms packet (datagram push + pop of one block at 48 kHz, stereo
// and mono output) against a bare opus_decode_float of the same packets with as many channels,
// and the memory one idle decoder holds. Prints the ratios; the target is at most 1.15.
// `--datagrams-out=PATH` also writes the datagrams (each after its 2-byte big-endian length) for
// decoder_bench.py, which times the Python decoder on the same packets.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>
#include <zef/audio/pipeline/decoder.hpp>

namespace {

using zef::audio::pipeline::decoder::Decoder;

struct Packet {
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> datagram;
};

// 10 s of a voice-like signal (tones with a wandering pitch plus noise) as 500 packets at
// 32 kb/s with in-band FEC, each also wrapped in an audio datagram (prefix, kind 1, sender 7,
// no positions, content {1: seq, 2: ts, 4: payload}).
const std::vector<Packet>& packets() {
  static const std::vector<Packet> all = [] {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_VBR(0));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(15));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<Packet> out;
    std::vector<float> pcm(1920);
    double phase = 0;
    for (std::uint32_t k = 0; k < 500; ++k) {
      const double f0 = 140 + 40 * std::sin(k * 0.05);
      for (int i = 0; i < 960; ++i) {
        phase += 2 * M_PI * f0 / 48000;
        float v =
            0.3f * static_cast<float>(std::sin(phase) + 0.5 * std::sin(3 * phase)) + noise(rng);
        pcm[2 * i] = pcm[2 * i + 1] = v;
      }
      std::uint8_t buf[1275];
      int n = opus_encode_float(enc, pcm.data(), 960, buf, sizeof buf);
      Packet p;
      p.payload.assign(buf, buf + n);
      const std::uint32_t seq = k, ts = 1800 * (k + 1);
      p.datagram = {0x00, 0x01, 0x07, 0x90, 0x83, 0x01, 0xCE};
      for (int s = 24; s >= 0; s -= 8) p.datagram.push_back(static_cast<std::uint8_t>(seq >> s));
      p.datagram.insert(p.datagram.end(), {0x02, 0xCE});
      for (int s = 24; s >= 0; s -= 8) p.datagram.push_back(static_cast<std::uint8_t>(ts >> s));
      p.datagram.insert(p.datagram.end(), {0x04, 0xC4, static_cast<std::uint8_t>(n)});
      p.datagram.insert(p.datagram.end(), buf, buf + n);
      out.push_back(std::move(p));
    }
    opus_encoder_destroy(enc);
    return out;
  }();
  return all;
}

// `channels` 2 for stereo output, 1 for mono (libopus mixes a stereo stream down itself).
void bare_decode(benchmark::State& state, int channels) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, channels, &err);
  std::vector<float> pcm(1920);
  std::size_t k = 0;
  for (auto _ : state) {
    const auto& p = packets()[k++ % packets().size()];
    int n = opus_decode_float(dec, p.payload.data(), static_cast<opus_int32>(p.payload.size()),
                              pcm.data(), 960, 0);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(pcm.data());
  }
  opus_decoder_destroy(dec);
}
void BM_BareOpusDecode(benchmark::State& state) { bare_decode(state, 2); }
void BM_BareOpusDecodeMono(benchmark::State& state) { bare_decode(state, 1); }
BENCHMARK(BM_BareOpusDecode);
BENCHMARK(BM_BareOpusDecodeMono);

void push_pop(benchmark::State& state, bool stereo) {
  std::vector<float> pcm(stereo ? 1920 : 960);
  std::optional<Decoder> dec;
  std::size_t k = 0;
  for (auto _ : state) {
    if (k % packets().size() == 0) {
      // A fresh decoder per pass over the stream, so the timestamps keep rising (untimed).
      state.PauseTiming();
      dec.emplace(std::move(*Decoder::create(48000, stereo)));
      state.ResumeTiming();
    }
    const auto& p = packets()[k++ % packets().size()];
    // The engine takes the body; the binding splits the one-byte prefix off.
    auto pushed = dec->push(std::span(p.datagram).subspan(1));
    auto silent = dec->pop(pcm);
    benchmark::DoNotOptimize(pushed);
    benchmark::DoNotOptimize(silent);
    benchmark::DoNotOptimize(pcm.data());
  }
}
void BM_DecoderPushPop(benchmark::State& state) { push_pop(state, true); }
void BM_DecoderPushPopMono(benchmark::State& state) { push_pop(state, false); }
BENCHMARK(BM_DecoderPushPop);
BENCHMARK(BM_DecoderPushPopMono);

void write_datagrams(const char* path) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& p : packets()) {
    const auto n = p.datagram.size();
    const char len[2] = {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
    out.write(len, 2);
    out.write(reinterpret_cast<const char*>(p.datagram.data()), static_cast<std::streamsize>(n));
  }
}

// Keeps each benchmark's CPU time per iteration for the ratio (steadier than wall time on a
// shared machine).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
  std::map<std::string, double> times;
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void report_idle_memory() {
  for (auto [rate, stereo] : {std::pair{48000u, true}, std::pair{48000u, false},
                              std::pair{44100u, true}, std::pair{16000u, false}}) {
    std::size_t before = heap_in_use();
    auto dec = Decoder::create(rate, stereo);
    std::size_t created = heap_in_use();
    std::vector<float> pcm(rate / 50 * (stereo ? 2 : 1));
    for (int i = 0; i < 50; ++i) (void)dec->pop(pcm);  // one second of popping silence
    std::size_t idle = heap_in_use();
    std::printf("idle decoder %u Hz %s: %zu bytes after creation, %zu bytes after 1 s of pops\n",
                rate, stereo ? "stereo" : "mono", created - before, idle - before);
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kDatagramsOut = "--datagrams-out=";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(kDatagramsOut)) {
      write_datagrams(argv[i] + kDatagramsOut.size());
      std::memmove(argv + i, argv + i + 1, sizeof(char*) * static_cast<std::size_t>(argc - i));
      --argc;
      --i;
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (auto [bare_name, ours_name, layout] :
       {std::tuple{"BM_BareOpusDecode", "BM_DecoderPushPop", "stereo"},
        std::tuple{"BM_BareOpusDecodeMono", "BM_DecoderPushPopMono", "mono"}}) {
    auto bare = reporter.times[bare_name];
    auto ours = reporter.times[ours_name];
    if (bare > 0 && ours > 0) {
      std::printf(
          "decoder push+pop / bare opus_decode_float at 48 kHz %s: %.3fx (target <= 1.15)\n",
          layout, ours / bare);
    }
  }
  report_idle_memory();
  benchmark::Shutdown();
  return 0;
}
