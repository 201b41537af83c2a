// A small labelled set for the detector: espeak-ng speech and sox-made noises at 48 kHz mono,
// cut into 10-ms frames with a label per frame (speech, non-speech, or left out).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace rnn_vad::testing {

// Runs a shell pipeline that writes raw 32-bit float mono samples to the file it is given.
inline std::optional<std::vector<float>> raw_f32(const std::string& command_with_out) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("rnn_vad_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path out = dir / "out.f32";
  std::string cmd = command_with_out;
  for (std::size_t p; (p = cmd.find("{out}")) != std::string::npos;)
    cmd.replace(p, 5, out.string());
  for (std::size_t p; (p = cmd.find("{dir}")) != std::string::npos;)
    cmd.replace(p, 5, dir.string());
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    fs::remove_all(dir);
    return std::nullopt;
  }
  std::ifstream in(out, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::copy_n(bytes.data(), samples.size() * sizeof(float),
              reinterpret_cast<char*>(samples.data()));
  return samples;
}

inline std::optional<std::vector<float>> speech_48k(const std::string& text,
                                                    const std::string& voice) {
  return raw_f32("espeak-ng -v " + voice + " -w {dir}/s.wav '" + text +
                 "' && sox {dir}/s.wav -r 48000 -e floating-point -b 32 -t raw {out}");
}

// kind: a sox synth noise type (whitenoise, pinknoise, brownnoise); gain in dB.
inline std::optional<std::vector<float>> noise_48k(const std::string& kind, double seconds,
                                                   double gain_db) {
  return raw_f32("sox -n -r 48000 -c 1 -e floating-point -b 32 -t raw {out} synth " +
                 std::to_string(seconds) + " " + kind + " gain " + std::to_string(gain_db));
}

enum class Label { Speech, NonSpeech, Ignore };

struct Frame {
  std::vector<float> samples;  // 480 samples, full scale +-1
  Label label;
};

// Speech frames: 10-ms frames of clean speech within 25 dB of the loudest frame; quieter ones
// inside the utterance (pauses, fades) are left out; every frame of noise or silence is
// non-speech (so is every frame of a clip whose clean part is silent). A leading 300 ms of silence
// precedes each clip so that the detector starts cold.
inline std::vector<Frame> label_clip(const std::vector<float>& clean,
                                     const std::vector<float>& noise, float noise_scale) {
  // A noise-only clip (empty `clean`) lasts as long as the noise.
  std::vector<float> x((clean.empty() ? noise.size() : clean.size()) + 14400, 0.0f);
  std::copy(clean.begin(), clean.end(), x.begin() + 14400);
  std::vector<float> energy;
  for (std::size_t f = 0; f + 480 <= x.size(); f += 480) {
    double e = 0;
    for (std::size_t i = 0; i < 480; ++i) e += double(x[f + i]) * x[f + i];
    energy.push_back(static_cast<float>(10 * std::log10(e / 480 + 1e-20)));
  }
  const float peak = *std::max_element(energy.begin(), energy.end());
  std::vector<Frame> frames;
  for (std::size_t k = 0; k < energy.size(); ++k) {
    Frame fr{std::vector<float>(480), Label::Ignore};
    for (std::size_t i = 0; i < 480; ++i) {
      const std::size_t n = k * 480 + i;
      fr.samples[i] = x[n] + (noise.empty() ? 0.0f : noise_scale * noise[n % noise.size()]);
    }
    if (k * 480 < 14400 || peak < -100) {
      fr.label = Label::NonSpeech;
    } else if (energy[k] > peak - 25) {
      fr.label = Label::Speech;
    }
    frames.push_back(std::move(fr));
  }
  return frames;
}

// Probability that a random speech frame scores above a random non-speech frame (ties half).
inline double auc(const std::vector<float>& pos, const std::vector<float>& neg) {
  double wins = 0;
  for (float p : pos)
    for (float n : neg) wins += p > n ? 1.0 : (p == n ? 0.5 : 0.0);
  return wins / (static_cast<double>(pos.size()) * static_cast<double>(neg.size()));
}

}  // namespace rnn_vad::testing
