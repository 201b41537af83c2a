// A call through the audio processing effect's echo canceller as two audio devices drive it:
// far-end speech played in calls of a device's size, its echo coming back through a short
// synthetic room after an echo path, the delay reported right or some milliseconds off, and,
// optionally, a near-end talker at the same time. Shared by the effect's tests and by the sweep
// program in benchmarks/ that prints the per-second table behind the README's figures.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <zef/audio/apm.hpp>
#include <zef/audio/block.hpp>

#include "audio/signals.hpp"

namespace zef::audio::testing {

// One sentence and the espeak-ng voice that speaks it.
struct Line {
  std::string voice;
  std::string text;
};

// Sentences spoken by several voices, about 5-9 s each; `far_end` repeats them as needed.
inline const std::vector<Line>& far_end_lines() {
  static const std::vector<Line> lines = {
      {"en-us", "The weather today is sunny with a light breeze from the west."},
      {"en-gb+f3", "Tomorrow we expect some clouds and perhaps a little rain in the afternoon."},
      {"en-us+m3", "Next week will be warmer, so plan your trips accordingly and bring water."},
      {"en-gb-scotland", "I think we should meet on Thursday to go over the numbers once more."},
      {"en-us+f2", "Could you send me the slides before the call, so that I can read them?"},
      {"en-gb", "The train was late again this morning, and the platform was very crowded."},
  };
  return lines;
}

// The second far end of the sweep: other sentences, other voices.
inline const std::vector<Line>& other_far_end_lines() {
  static const std::vector<Line> lines = {
      {"en-gb+f2", "Please remember to water the plants while I am away for the weekend."},
      {"en-us+m2", "Our team finished the first version, and the tests look good so far."},
      {"en-029", "Let us take a short break now and come back in ten minutes or so."},
      {"en-us+f4", "The library opens at nine and closes at six, except on Sundays."},
  };
  return lines;
}

// Mono float samples of espeak-ng's 22,050-Hz output, or nothing when espeak-ng fails.
inline std::vector<float> espeak_samples(const Line& line, const std::filesystem::path& dir) {
  const auto wav = dir / "line.wav";
  const std::string cmd = "espeak-ng -v '" + line.voice + "' -w '" + wav.string() + "' '" +
                          line.text + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(wav, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() <= 44) return {};
  // espeak-ng writes a 44-byte header before 16-bit mono samples.
  std::vector<float> out((bytes.size() - 44) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + 44 + 2 * i, 2);
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

// `lines` spoken one after another with 300 ms between them, repeated until at least `seconds`
// long, at `rate` (converted by sox, whose converter is linear-phase: versions at different
// rates stay sample-aligned). Made once per set, length and rate; empty without espeak-ng or sox.
inline const std::vector<float>& far_end(const std::vector<Line>& lines, double seconds,
                                         std::uint32_t rate) {
  static std::mutex mutex;
  static std::map<std::tuple<const void*, double, std::uint32_t>, std::vector<float>> made;
  std::lock_guard lock(mutex);
  auto [at, fresh] = made.try_emplace({&lines, seconds, rate});
  if (!fresh) return at->second;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zef_far_end_" + std::to_string(::getpid()) +
                                                    "_" + std::to_string(made.size()));
  fs::create_directories(dir);
  std::vector<float> all;
  for (std::size_t k = 0; all.size() < seconds * 22050; k = (k + 1) % lines.size()) {
    const auto said = espeak_samples(lines[k], dir);
    if (said.empty()) break;
    all.insert(all.end(), said.begin(), said.end());
    all.insert(all.end(), 22050 * 3 / 10, 0.0f);
  }
  if (all.size() >= seconds * 22050) {
    const fs::path raw = dir / "all.f32", out = dir / "out.f32";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(all.data()),
               static_cast<std::streamsize>(all.size() * sizeof(float)));
    const std::string cmd = "sox -t raw -r 22050 -c 1 -b 32 -e floating-point '" + raw.string() +
                            "' -t raw -r " + std::to_string(rate) +
                            " -c 1 -b 32 -e floating-point '" + out.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      std::ifstream in(out, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      at->second.resize(bytes.size() / sizeof(float));
      std::memcpy(at->second.data(), bytes.data(), at->second.size() * sizeof(float));
    }
  }
  fs::remove_all(dir);
  return at->second;
}

// How playback reaches the effect in one call.
struct EchoCall {
  std::uint32_t rate = 48000;  // of the playback
  std::size_t frames = 0;      // per playback call; 0: 20 ms
  int path_ms = 70;            // from playing a sample to capturing its echo
  int error_ms = 0;            // reported delay less the true one
  double offset_ms = 0;        // from the end of a capture block to the end of a playback call
  // Each call handed over as it goes to the device (its delay then includes the call's own
  // length), not once it has been played.
  bool before_play = false;
  // Every this many calls, the call is handed over one capture block late (0: never).
  int late_every = 0;
  const std::vector<Line>* lines = &far_end_lines();
  double seconds = 60;  // of far-end speech
  // A near-end talker from this second on, for this long (0: none), as loud as the echo.
  double near_from_s = 0, near_s = 0;
};

struct EchoResult {
  std::vector<double> erle_db;       // echo return loss enhancement per second of the call
  std::vector<double> echo_in, out;  // energy per second: of the echo, and of the output
  double near_loss_db = NAN;         // the near talker's level in, less out, while both talk
};

// Runs the call; an empty result when the speech could not be made.
inline EchoResult run_echo_call(const EchoCall& c, const std::vector<float>& near = {}) {
  using zef::audio::block::Block;
  constexpr std::size_t kFrames = zef::audio::block::kFramesPerBlock;
  const auto& far48 = far_end(*c.lines, c.seconds, 48000);
  const auto& far = far_end(*c.lines, c.seconds, c.rate);
  if (far48.empty() || far.empty()) return {};
  const std::size_t blocks = static_cast<std::size_t>(c.seconds * 50);
  const std::size_t chunk = c.frames == 0 ? c.rate / 50 : c.frames;
  // The room: a direct path and two reflections.
  const std::size_t d = static_cast<std::size_t>(c.path_ms) * 48;
  const std::pair<std::size_t, float> taps[] = {{d, 0.4f}, {d + 53, -0.15f}, {d + 211, 0.07f}};
  std::vector<float> echo(blocks * kFrames, 0.0f), talk(blocks * kFrames, 0.0f);
  // The microphone's own noise, at -85 dBFS: what the canceller leaves can be measured down to
  // it, about 57 dB under the echo.
  const auto hiss = noise_of_kind(NoiseKind::White, 48000, blocks * kFrames, 5);
  for (const auto& [lag, gain] : taps)
    for (std::size_t n = 0; n + lag < echo.size() && n < far48.size(); ++n)
      echo[n + lag] += gain * far48[n];
  const auto near_at = static_cast<std::size_t>(c.near_from_s * 48000);
  const auto near_end = std::min(talk.size(), near_at + static_cast<std::size_t>(c.near_s * 48000));
  for (std::size_t n = near_at; n < near_end && n - near_at < near.size(); ++n)
    talk[n] = 0.4f * near[n - near_at];

  zef::audio::apm::ApmSettings s;
  s.echo_canceller_enabled = true;
  zef::audio::apm::ApmEffect fx(c.rate, false, s);
  const std::uint64_t reported = static_cast<std::uint64_t>(std::max(
      0.0, c.path_ms + c.error_ms + (c.before_play ? 1000.0 * chunk / c.rate : 0.0) + 0.5));
  std::vector<double> in_power(blocks, 0.0), out_power(blocks, 0.0), talk_power(blocks, 0.0);
  const auto offset = static_cast<std::size_t>(std::lround(c.offset_ms * c.rate / 1000));
  std::size_t call_end = offset > 0 ? offset : chunk;  // in frames at the playback rate
  std::size_t calls = 0;
  std::vector<float> played(chunk);
  for (std::size_t k = 0; k < blocks; ++k) {
    // Every playback call handed over no later than the end of this capture block comes first;
    // a late one waits for the next block.
    const std::size_t early = c.before_play ? chunk : 0;
    for (;;) {
      const bool late = c.late_every > 0 && calls % static_cast<std::size_t>(c.late_every) ==
                                                static_cast<std::size_t>(c.late_every) - 1;
      const std::size_t due = (k + 1) * c.rate + early * 50 - (late ? c.rate : 0);
      if (call_end * 50 > due) break;
      for (std::size_t i = 0; i < chunk; ++i)
        played[i] = call_end + i >= chunk && call_end + i - chunk < far.size()
                        ? far[call_end + i - chunk]
                        : 0.0f;
      fx.update_playback(played, reported);
      call_end += chunk;
      ++calls;
    }
    Block b;
    for (std::size_t i = 0; i < kFrames; ++i)
      b.samples()[2 * i] = b.samples()[2 * i + 1] =
          echo[k * kFrames + i] + talk[k * kFrames + i] + 5.6e-5f * hiss[k * kFrames + i];
    for (std::size_t i = 0; i < kFrames; ++i) {
      const double e = echo[k * kFrames + i], t = talk[k * kFrames + i];
      in_power[k] += e * e;
      talk_power[k] += t * t;
    }
    fx.apm.process_capture(b);
    for (std::size_t i = 0; i < kFrames; ++i)
      out_power[k] += static_cast<double>(b.samples()[2 * i]) * b.samples()[2 * i];
  }
  EchoResult r;
  const auto ratio_db = [](double a, double b) {
    return 10 * std::log10(std::max(a, 1e-20) / std::max(b, 1e-20));
  };
  for (std::size_t s0 = 0; s0 + 50 <= blocks; s0 += 50) {
    double in = 0, out = 0;
    bool talking = false;
    for (std::size_t k = s0; k < s0 + 50; ++k) {
      in += in_power[k];
      out += out_power[k];
      talking = talking || talk_power[k] > 0;
    }
    r.erle_db.push_back(talking ? NAN : ratio_db(in, out));
    r.echo_in.push_back(in);
    r.out.push_back(out);
  }
  if (near_end > near_at) {
    double t = 0, out = 0;
    for (std::size_t k = near_at / kFrames; k < near_end / kFrames; ++k) {
      t += talk_power[k];
      out += out_power[k];
    }
    r.near_loss_db = ratio_db(t, out);
  }
  return r;
}

// Echo reduction in dB over seconds [from, to) of a call's result.
inline double echo_reduction_over(const EchoResult& r, std::size_t from, std::size_t to) {
  double in = 0, out = 0;
  for (std::size_t s = from; s < to && s < r.echo_in.size(); ++s) {
    in += r.echo_in[s];
    out += r.out[s];
  }
  return 10 * std::log10(std::max(in, 1e-20) / std::max(out, 1e-20));
}

}  // namespace zef::audio::testing
