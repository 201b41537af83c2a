// The audio processing effect over whole calls: the tables behind the README's echo figures.
//
//   apm_sweep echo [-j N] [-s SECONDS] [FILTER]
//     echo return loss enhancement per second of calls of SECONDS (default 60) of far-end
//     speech, over echo paths of 20-400 ms, every call size, several playback phases, both
//     hand-overs, delays reported short and long, a second far end and double talk. One line
//     per call: the lowest second after the first 5, the median second, how many seconds fall
//     below 30 dB or more than 15 dB under the median, and the near talker's loss where one
//     talks. FILTER keeps the calls whose name contains it.
//
//   apm_sweep gain [-j N] [FILTER]
//     gain controller 2 on noise that steps up from -80 dBFS (white, pink, brown, mains hum, a
//     tone in noise, babble; to -40 and -58 dBFS), on a talker's first syllable after a pause
//     and on vowels, a tone and a chord held after speech (after noise, or from the stream's
//     start). One line per scene with the figures its check reads; first, what gain
//     controller 1 does to talkers at -50 to -10 dBFS.
//
// Calls run N at a time (default 4); each takes about a second of one core per minute of call.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/echo_call.hpp"
#include "audio/gain_scene.hpp"

namespace {

namespace t = zef::audio::testing;

struct Case {
  std::string name;
  t::EchoCall call;
};

std::vector<Case> echo_cases(double seconds) {
  std::vector<Case> cases;
  const auto add = [&](t::EchoCall c) {
    c.seconds = seconds;
    const std::size_t frames = c.frames == 0 ? c.rate / 50 : c.frames;
    char name[160];
    std::snprintf(name, sizeof name, "%5u Hz %4zu fr %3d ms path %+3d ms off %5.1f ms %s%s%s",
                  c.rate, frames, c.path_ms, c.error_ms, c.offset_ms,
                  c.before_play ? "before" : "played", c.late_every > 0 ? " late" : "",
                  c.lines == &t::other_far_end_lines() ? " far2" : "");
    cases.push_back({name, c});
  };
  struct Size {
    std::uint32_t rate;
    std::size_t frames;
  };
  const Size sizes[] = {{48000, 480},  {48000, 960}, {48000, 1024}, {48000, 2048}, {44100, 441},
                        {44100, 1411}, {16000, 160}, {16000, 320},  {16000, 512}};
  // Every size on every path, at two phases, handed over once played; the path is at least the
  // call plus 20 ms, which a once-played hand-over needs.
  for (const int path : {20, 40, 60, 100, 160, 200, 250, 300, 400})
    for (const auto& z : sizes) {
      const double call_ms = 1000.0 * static_cast<double>(z.frames) / z.rate;
      for (const double phase : {0.0, 0.45}) {
        t::EchoCall c;
        c.rate = z.rate;
        c.frames = z.frames;
        c.path_ms = path;
        c.offset_ms = std::round(phase * call_ms * 10) / 10;
        if (path >= call_ms + 20) add(c);
        c.before_play = true;
        add(c);
      }
    }
  // Phases: every eighth of a call, on the paths the issue found losses on and on the call-size
  // table's 70 ms.
  for (const auto& z : {Size{48000, 2048}, Size{44100, 1411}, Size{16000, 512}, Size{48000, 960}}) {
    const double call_ms = 1000.0 * static_cast<double>(z.frames) / z.rate;
    for (const int path : {40, 60, 70, 200})
      for (int k = 1; k < 8; ++k) {
        t::EchoCall c;
        c.rate = z.rate;
        c.frames = z.frames;
        c.path_ms = std::max(path, static_cast<int>(call_ms) + 20);
        c.offset_ms = std::round(call_ms * k / 8 * 10) / 10;
        add(c);
      }
  }
  // A delay reported wrong, on a 70-ms and a 200-ms path.
  for (const int error : {-50, -30, -10, 5, 10, 15, 20})
    for (const int path : {70, 200})
      for (const auto& z : {Size{48000, 960}, Size{48000, 1024}, Size{48000, 2048},
                            Size{16000, 512}, Size{44100, 441}}) {
        t::EchoCall c;
        c.rate = z.rate;
        c.frames = z.frames;
        c.path_ms = path;
        c.error_ms = error;
        c.offset_ms = 2.5;
        add(c);
      }
  // The second far end, calls now and then handed over a block late.
  for (const int path : {60, 200, 300}) {
    t::EchoCall c;
    c.path_ms = path;
    c.lines = &t::other_far_end_lines();
    add(c);
    c.frames = 2048;
    c.path_ms = std::max(path, 70);
    add(c);
    c.lines = &t::far_end_lines();
    c.frames = 1024;
    c.late_every = 7;
    add(c);
  }
  return cases;
}

struct Row {
  double lowest = NAN, median = NAN, near_loss = NAN;
  int bad = 0;
  std::string seconds;
};

Row summarize(const t::EchoResult& r) {
  Row row;
  std::vector<double> after;
  for (std::size_t s = 5; s < r.erle_db.size(); ++s)
    if (!std::isnan(r.erle_db[s])) after.push_back(r.erle_db[s]);
  if (after.empty()) return row;
  std::vector<double> sorted(after);
  std::sort(sorted.begin(), sorted.end());
  row.median = sorted[sorted.size() / 2];
  row.lowest = sorted.front();
  for (double v : after) row.bad += v < 30 || v < row.median - 15 ? 1 : 0;
  for (double v : r.erle_db) {
    char cell[16];
    std::snprintf(cell, sizeof cell, std::isnan(v) ? "  -" : "%3.0f", v);
    row.seconds += cell;
  }
  row.near_loss = r.near_loss_db;
  return row;
}

std::vector<t::GainScene> gain_scenes() {
  auto scenes = t::gain_scene_table();
  // Babble: three talkers at once, which the voice detector calls speech.
  std::vector<float> babble(t::far_end(t::far_end_lines(), 12, 48000));
  const auto& others = t::far_end(t::other_far_end_lines(), 12, 48000);
  for (std::size_t n = 0; n < babble.size(); ++n)
    babble[n] += others[n % others.size()] + babble[(n + 81000) % babble.size()];
  for (const double to : {-40.0, -58.0}) {
    t::GainScene g;
    g.name = "babble -80 -> " + std::to_string(static_cast<int>(to));
    g.after_dbfs = to;
    g.stepped = babble;
    scenes.push_back(std::move(g));
  }
  return scenes;
}

// Gain controller 1 (the library's, adaptive digital, target -16 dBFS, 3 dB compression, with
// its limiter): speech RMS in and out over the second half of 10 s of talk, at several levels.
void gain_controller1_table() {
  const auto& talk = t::far_end(t::far_end_lines(), 10, 48000);
  double power = 0;
  for (float v : talk) power += static_cast<double>(v) * v;
  const double rms = std::sqrt(power / static_cast<double>(talk.size()));
  for (const double level : {-50.0, -40.0, -30.0, -20.0, -10.0}) {
    zef::audio::apm::ApmSettings s;
    s.gain_controller_version = zef::audio::apm::GainControllerVersion::V1;
    zef::audio::apm::ApmEffect fx(48000, true, s);
    const float scale = static_cast<float>(std::pow(10.0, level / 20.0) / rms);
    constexpr std::size_t kFrames = zef::audio::block::kFramesPerBlock;
    double in = 0, out = 0;
    const std::size_t blocks = talk.size() / kFrames;
    for (std::size_t k = 0; k < blocks; ++k) {
      zef::audio::block::Block b;
      for (std::size_t i = 0; i < kFrames; ++i)
        b.samples()[2 * i] = b.samples()[2 * i + 1] = scale * talk[k * kFrames + i];
      const bool counted = k >= blocks / 2;
      for (std::size_t i = 0; counted && i < kFrames; ++i)
        in += static_cast<double>(b.samples()[2 * i]) * b.samples()[2 * i];
      fx.apm.process_capture(b);
      for (std::size_t i = 0; counted && i < kFrames; ++i)
        out += static_cast<double>(b.samples()[2 * i]) * b.samples()[2 * i];
    }
    std::printf("gain controller 1, talker at %.0f dBFS RMS: out %.1f dBFS (%+.1f dB)\n", level,
                level + 10 * std::log10(out / in), 10 * std::log10(out / in));
  }
}

int gain_table(int jobs, const std::string& filter) {
  if (filter.empty() || filter == "gain controller 1") {
    gain_controller1_table();
    if (!filter.empty()) return 0;
  }
  std::vector<t::GainScene> scenes;
  for (auto& g : gain_scenes())
    if (g.name.find(filter) != std::string::npos) scenes.push_back(std::move(g));
  if (scenes.empty()) return 2;
  if (t::far_end(t::far_end_lines(), 5, 48000).empty()) {
    std::fprintf(stderr, "no speech: espeak-ng and sox are needed (scripts/setup installs them)\n");
    return 1;
  }
  std::vector<t::SceneResult> results(scenes.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < scenes.size();) results[i] = t::run_gain_scene(scenes[i]);
    });
  for (auto& th : threads) th.join();
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const auto& r = results[i];
    switch (scenes[i].check) {
      case t::SceneCheck::NoiseStep:
        std::printf("%-40s loudest 100 ms %+6.1f dB, from 2 s %+6.1f dB, last second %6.1f dBFS\n",
                    scenes[i].name.c_str(), r.loudest_over_db, r.later_over_db, r.level_out_dbfs);
        break;
      case t::SceneCheck::FirstSyllable:
        std::printf("%-40s gain first 200 ms %5.1f dB, rest %5.1f dB\n", scenes[i].name.c_str(),
                    r.first200_db, r.rest_db);
        break;
      case t::SceneCheck::HeldSound:
        std::printf("%-40s widest fall in 100 ms %5.1f dB\n", scenes[i].name.c_str(),
                    r.widest_fall_db);
        break;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 4;
  double seconds = 60;
  std::string mode, filter;
  bool per_second = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-j") && i + 1 < argc) {
      jobs = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "-s") && i + 1 < argc) {
      seconds = std::max(10.0, std::atof(argv[++i]));
    } else if (!std::strcmp(argv[i], "-v")) {
      per_second = true;
    } else if (mode.empty()) {
      mode = argv[i];
    } else {
      filter = argv[i];
    }
  }
  if (mode == "gain") return gain_table(jobs, filter);
  if (mode != "echo") {
    std::fprintf(stderr, "usage: apm_sweep echo [-j N] [-s SECONDS] [-v] [FILTER] | gain [-j N]\n");
    return 2;
  }
  std::vector<Case> cases;
  for (auto& c : echo_cases(seconds))
    if (c.name.find(filter) != std::string::npos) cases.push_back(std::move(c));
  // Double talk: a near talker over seconds 20-30 of the far end, on two paths.
  if (std::string("double talk").find(filter) != std::string::npos || filter.empty()) {
    for (const int path : {70, 200}) {
      t::EchoCall c;
      c.seconds = seconds;
      c.path_ms = path;
      c.near_from_s = 20;
      c.near_s = 10;
      cases.push_back({"double talk, 20-ms calls, " + std::to_string(path) + "-ms path", c});
    }
  }
  const auto& near = t::far_end(t::other_far_end_lines(), 12, 48000);
  // Make the speech once before the threads start.
  for (const auto& c : cases) t::far_end(*c.call.lines, c.call.seconds, c.call.rate);
  if (t::far_end(t::far_end_lines(), seconds, 48000).empty() || near.empty()) {
    std::fprintf(stderr, "no speech: espeak-ng and sox are needed (scripts/setup installs them)\n");
    return 1;
  }
  std::vector<Row> rows(cases.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < cases.size();)
        rows[i] = summarize(t::run_echo_call(cases[i].call, near));
    });
  for (auto& th : threads) th.join();
  std::printf("%-60s %7s %7s %4s %9s\n", "call", "lowest", "median", "bad", "near loss");
  int failing = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Row& r = rows[i];
    std::printf("%-60s %7.1f %7.1f %4d %9.1f%s\n", cases[i].name.c_str(), r.lowest, r.median, r.bad,
                r.near_loss, r.bad > 0 ? "  <" : "");
    if (per_second) std::printf("   %s\n", r.seconds.c_str());
    failing += r.bad > 0 ? 1 : 0;
  }
  std::printf(
      "%d of %zu calls with a second after the first 5 below 30 dB or 15 dB under the "
      "median\n",
      failing, cases.size());
  return 0;
}
