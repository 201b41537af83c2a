// Scenes for gain controller 2 through the audio processing effect: a noise that steps up from
// -80 dBFS (of any spectrum), a talker's first syllable after a pause, a vowel, note or chord
// held after speech, babble. Shared by the effect's tests and by the sweep program in
// benchmarks/ that prints the table behind the README's figures.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>
#include <zef/audio/apm.hpp>
#include <zef/audio/block.hpp>

#include "audio/echo_call.hpp"
#include "audio/signals.hpp"

namespace zef::audio::testing {

enum class SceneCheck { NoiseStep, FirstSyllable, HeldSound };

struct GainScene {
  std::string name;
  SceneCheck check = SceneCheck::NoiseStep;
  // A noise step: the noise's kind and the levels (RMS) before and after the step, which comes
  // 3 s into the scene. Otherwise the sound under test, after `lead` (the stream starts with
  // it unless `noise_first_s` of noise come first) and `gap_s` of noise, all over -80 dBFS
  // white noise; talkers and held sounds peak at -40 dBFS.
  NoiseKind kind = NoiseKind::White;
  double before_dbfs = -80, after_dbfs = -80;
  std::vector<float> sound;
  double gap_s = 0;
  double noise_first_s = 1;
  // Speech the sound follows, and for a noise step a sound to use instead of `kind` (babble).
  std::vector<float> lead, stepped;
};

struct SceneResult {
  // Noise step: the loudest 100 ms after the step, and the loudest from 2 s after it, out less in.
  double loudest_over_db = NAN, later_over_db = NAN;
  // First syllable: the gain over the first 200 ms of the utterance and over the rest of it.
  double first200_db = NAN, rest_db = NAN;
  // Held sound: the largest fall of the gain within 100 ms, from 100 ms into the sound.
  double widest_fall_db = NAN;
  double level_out_dbfs = NAN;  // over the last second of the stepped noise
};

inline double scene_db(double rms) { return 20 * std::log10(std::max(rms, 1e-12)); }

// Decibels of the RMS of interleaved stereo frames [from, to).
inline double frames_level_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
  return scene_db(rms(std::span(x).subspan(2 * from, 2 * (to - from))));
}

inline std::vector<float> peaking_at(std::span<const float> x, double dbfs) {
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::abs(v));
  std::vector<float> out(x.begin(), x.end());
  if (peak > 0)
    for (float& v : out) v *= static_cast<float>(std::pow(10.0, dbfs / 20.0)) / peak;
  return out;
}

inline SceneResult run_gain_scene(const GainScene& scene) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kSecond = kRate, kFrame = kRate / 100;
  constexpr std::size_t kBlock = zef::audio::block::kFramesPerBlock;
  // The clean signal, and where the sound under test starts; the noise steps at that point.
  std::vector<float> clean;
  std::size_t at = 3 * kSecond;
  if (scene.check == SceneCheck::NoiseStep) {
    clean.assign(at + 5 * kSecond, 0.0f);
  } else {
    clean.assign(static_cast<std::size_t>(scene.noise_first_s * kSecond), 0.0f);
    const auto talk = peaking_at(scene.lead, -40);
    clean.insert(clean.end(), talk.begin(), talk.end());
    clean.resize(clean.size() + static_cast<std::size_t>(scene.gap_s * kSecond), 0.0f);
    at = clean.size();
    const auto sound = peaking_at(scene.sound, -40);
    clean.insert(clean.end(), sound.begin(), sound.end());
    clean.resize(clean.size() + kSecond, 0.0f);
  }
  const std::size_t frames = clean.size() / kBlock * kBlock;
  const auto quiet = noise_of_kind(NoiseKind::White, kRate, frames, 9);
  std::vector<float> stepped = scene.stepped;
  if (stepped.empty()) stepped = noise_of_kind(scene.kind, kRate, frames, 10);
  stepped.resize(frames, 0.0f);
  double stepped_power = 0;
  for (std::size_t n = at; n < frames; ++n) stepped_power += stepped[n] * stepped[n];
  const double stepped_rms = std::sqrt(stepped_power / static_cast<double>(frames - at));
  std::vector<float> in(2 * frames);
  const double before = std::pow(10.0, scene.before_dbfs / 20.0);
  const double after = std::pow(10.0, scene.after_dbfs / 20.0) / std::max(stepped_rms, 1e-12);
  for (std::size_t n = 0; n < frames; ++n) {
    const double noise =
        scene.check == SceneCheck::NoiseStep && n >= at ? after * stepped[n] : before * quiet[n];
    in[2 * n] = in[2 * n + 1] = clean[n] + static_cast<float>(noise);
  }
  zef::audio::apm::ApmSettings s;
  s.gain_controller_version = zef::audio::apm::GainControllerVersion::V2;
  zef::audio::apm::ApmEffect fx(kRate, true, s);
  std::vector<float> out(in.size());
  for (std::size_t k = 0; k < frames / kBlock; ++k) {
    zef::audio::block::Block b;
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(2 * k * kBlock), 2 * kBlock,
                b.samples().begin());
    fx.apm.process_capture(b);
    std::copy_n(b.samples().begin(), 2 * kBlock,
                out.begin() + static_cast<std::ptrdiff_t>(2 * k * kBlock));
  }
  const auto gain_db = [&](std::size_t from, std::size_t to) {
    return frames_level_db(out, from, to) - frames_level_db(in, from, to);
  };

  SceneResult r;
  switch (scene.check) {
    case SceneCheck::NoiseStep: {
      r.loudest_over_db = r.later_over_db = -200;
      for (std::size_t w = at; w + 10 * kFrame <= frames; w += kFrame) {
        double& loudest = w < at + 2 * kSecond ? r.loudest_over_db : r.later_over_db;
        loudest = std::max(loudest, frames_level_db(out, w, w + 10 * kFrame) -
                                        frames_level_db(in, w, w + 10 * kFrame));
      }
      r.level_out_dbfs = frames_level_db(out, frames - kSecond, frames);
      break;
    }
    case SceneCheck::FirstSyllable: {
      // The utterance runs from its first to its last sample above a tenth of its peak.
      const float audible = 0.1f * static_cast<float>(std::pow(10.0, -40 / 20.0));
      std::size_t onset = at, end = at + scene.sound.size();
      while (onset < end && std::abs(clean[onset]) < audible) ++onset;
      while (end > onset && std::abs(clean[end - 1]) < audible) --end;
      if (onset + kSecond >= end) break;
      r.first200_db = gain_db(onset, onset + 20 * kFrame);
      r.rest_db = gain_db(onset + 20 * kFrame, end);
      break;
    }
    case SceneCheck::HeldSound: {
      // Gain per 10-ms frame, from 100 ms into the sound (after the step from the talker).
      std::vector<double> gains;
      for (std::size_t f = at + 10 * kFrame; f + kFrame <= at + scene.sound.size(); f += kFrame)
        gains.push_back(gain_db(f, f + kFrame));
      r.widest_fall_db = 0;
      for (std::size_t k = 10; k < gains.size(); ++k)
        for (std::size_t j = k - 10; j < k; ++j)
          r.widest_fall_db = std::max(r.widest_fall_db, gains[j] - gains[k]);
      break;
    }
  }
  return r;
}

// The scenes gain controller 2 is held to: noise of each kind stepping up from -80 dBFS to -40
// and -58 dBFS (and white noise from -66 to -50), talkers after pauses of 2, 4 and 10 s, and
// vowels, a tone and a chord held after speech, with noise before the speech or with the
// stream starting with it. Empty without espeak-ng or sox.
inline std::vector<GainScene> gain_scene_table() {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kHeld = 6 * kRate;
  const auto& lead = far_end(far_end_lines(), 5, kRate);
  if (lead.empty()) return {};
  std::vector<GainScene> scenes;
  const std::pair<NoiseKind, const char*> kinds[] = {{NoiseKind::White, "white"},
                                                     {NoiseKind::Pink, "pink"},
                                                     {NoiseKind::Brown, "brown"},
                                                     {NoiseKind::Hum, "hum 50 Hz"},
                                                     {NoiseKind::ToneInNoise, "1 kHz in noise"}};
  const auto step = [&](const char* name, NoiseKind kind, double from, double to) {
    GainScene g;
    g.name = std::string(name) + " " + std::to_string(static_cast<int>(from)) + " -> " +
             std::to_string(static_cast<int>(to)) + " dBFS";
    g.kind = kind;
    g.before_dbfs = from;
    g.after_dbfs = to;
    scenes.push_back(std::move(g));
  };
  for (const double to : {-40.0, -58.0})
    for (const auto& [kind, name] : kinds) step(name, kind, -80, to);
  step("white", NoiseKind::White, -66, -50);
  static const std::vector<Line> talks[] = {
      {{"en-us", "Hello, can you hear me now? I am still here."}},
      {{"en-us", "This is what I think about it, and I mean it."}},
      {{"en-us", "Okay, let us go on with the next point then."}}};
  const double gaps[] = {2, 4, 10};
  for (std::size_t k = 0; k < 3; ++k) {
    GainScene g;
    g.name = "talker after " + std::to_string(static_cast<int>(gaps[k])) + " s";
    g.check = SceneCheck::FirstSyllable;
    g.sound = far_end(talks[k], 2, kRate);
    g.gap_s = gaps[k];
    g.lead = lead;
    scenes.push_back(std::move(g));
  }
  const std::pair<double, double> vowel_a[] = {{700, 110}, {1220, 110}, {2600, 160}};
  const std::pair<double, double> vowel_i[] = {{270, 60}, {2290, 100}, {3010, 150}};
  const std::pair<double, double> tone[] = {{440, 1.0}};
  std::vector<std::pair<double, double>> chord;  // C4, E4 and G4 with six partials each
  for (const double note : {261.63, 329.63, 392.0})
    for (int h = 1; h <= 6; ++h) chord.emplace_back(note * h, 1.0 / h);
  const std::pair<const char*, std::vector<float>> held[] = {
      {"vowel /a/ at 120 Hz", vowel(kRate, kHeld, 120, vowel_a)},
      {"vowel /i/ at 210 Hz, vibrato", vowel(kRate, kHeld, 210, vowel_i, 0.01)},
      {"440-Hz tone, vibrato", partials(kRate, kHeld, tone, 0.015)},
      {"chord C-E-G", partials(kRate, kHeld, chord)}};
  // The stream that begins with speech: a short phrase, so that the noise estimate is still
  // starting up (fewer than 50 frames without speech) when the sound comes.
  static const std::vector<Line> phrase = {{"en-us", "Right, listen to this."}};
  const auto& short_lead = far_end(phrase, 1, kRate);
  for (const double first_s : {1.0, 0.0})
    for (const auto& [name, sound] : held) {
      GainScene g;
      g.name =
          std::string(name) + (first_s > 0 ? " after speech" : ", the stream began with speech");
      g.check = SceneCheck::HeldSound;
      g.sound = sound;
      g.gap_s = 0.2;
      g.noise_first_s = first_s;
      g.lead = first_s > 0 ? lead : short_lead;
      scenes.push_back(std::move(g));
    }
  return scenes;
}

}  // namespace zef::audio::testing
