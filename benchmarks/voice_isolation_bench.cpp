// The voice isolation effect on one core for one stream: processing time per second of audio
// (real-time factor, goal at most 0.03), against Opus encoding of the same audio in the same
// run; the model's load time against the cost of one more effect (a clone of the loaded
// template); and the heap one more effect holds.
#include <malloc.h>
#include <opus/opus.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>
#include <zef/audio/voice_isolation.hpp>

#include "sample_stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zef::audio::block::Block;
using zef::audio::voice_isolation::VoiceIsolationProcessor;

constexpr std::size_t kFrames = 960;
constexpr std::size_t kSeconds = 20;

// Voice-like noisy stereo audio: harmonics with a syllable envelope plus broadband noise, so
// both of the model's stages run on most hops.
std::vector<float> noisy_voice() {
  std::vector<float> out(kSeconds * 48000 * 2);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < out.size() / 2; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 48000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 140.0 * h * t) / h;
    const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    const float s = static_cast<float>(0.15 * envelope * v) + 0.08f * noise;
    out[2 * i] = s;
    out[2 * i + 1] = s;
  }
  return out;
}

using vesk_bench::thread_cpu_seconds;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main() {
  // One core: the effect runs on the caller's thread, one stream at a time.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);

  const auto audio = noisy_voice();
  const std::size_t blocks = audio.size() / (kFrames * 2);

  const std::size_t heap_before = heap_in_use();
  auto start = Clock::now();
  auto first = VoiceIsolationProcessor::create(true, 100.0f);
  const double load_s = seconds_since(start);
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().text().c_str());
    return 1;
  }
  const std::size_t heap_first = heap_in_use();
  start = Clock::now();
  auto second = VoiceIsolationProcessor::create(true, 100.0f);
  const double clone_s = seconds_since(start);
  const std::size_t heap_second = heap_in_use();

  // Voice isolation over the whole signal, block by block (best of three passes).
  double vi_s = 1e9, vi_cpu_s = 1e9;
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<Block> input(blocks);
    for (std::size_t b = 0; b < blocks; ++b)
      std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(b * kFrames * 2), kFrames * 2,
                  input[b].samples().begin());
    start = Clock::now();
    const double cpu = thread_cpu_seconds();
    for (Block& b : input) (*first)->process(b);
    vi_cpu_s = std::min(vi_cpu_s, thread_cpu_seconds() - cpu);
    vi_s = std::min(vi_s, seconds_since(start));
  }

  // Opus encoding of the same audio: 20-ms stereo VoIP packets at 64 kb/s.
  int rc = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &rc);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  unsigned char packet[1500];
  double opus_s = 1e9, opus_cpu_s = 1e9;
  for (int pass = 0; pass < 3; ++pass) {
    start = Clock::now();
    const double cpu = thread_cpu_seconds();
    for (std::size_t b = 0; b < blocks; ++b) {
      const int n = opus_encode_float(enc, audio.data() + b * kFrames * 2,
                                      static_cast<int>(kFrames), packet, sizeof packet);
      if (n < 0) return 1;
    }
    opus_cpu_s = std::min(opus_cpu_s, thread_cpu_seconds() - cpu);
    opus_s = std::min(opus_s, seconds_since(start));
  }
  opus_encoder_destroy(enc);

  const double audio_s = static_cast<double>(blocks) * 0.02;
  const double vi_rtf = vi_s / audio_s, opus_rtf = opus_s / audio_s;
  std::printf(
      "voice isolation: real-time factor %.4f on one core (goal <= 0.03), %.1f us per "
      "10-ms hop\n",
      vi_rtf, vi_s / (audio_s * 100.0) * 1e6);
  std::printf("opus encode:     real-time factor %.4f (same audio, 64 kb/s stereo)\n", opus_rtf);
  std::printf("ratio voice isolation / opus: %.2f\n", vi_rtf / opus_rtf);
  std::printf("in thread CPU time: voice isolation %.4f, opus %.4f (ratio %.2f)\n",
              vi_cpu_s / audio_s, opus_cpu_s / audio_s, vi_cpu_s / opus_cpu_s);
  std::printf("model load: %.1f ms (first effect); one more effect: %.2f ms (ratio %.0f)\n",
              load_s * 1e3, clone_s * 1e3, load_s / clone_s);
  std::printf("heap: first effect with the shared model %.1f MB; one more effect %.1f kB\n",
              static_cast<double>(heap_first - heap_before) / 1e6,
              static_cast<double>(heap_second - heap_first) / 1e3);
  return 0;
}
