// Test signals for the audio engine: tones, noise, speech synthesised by espeak-ng, the
// measurements the tests make on them, and why a signal from outside programs is missing.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zef::audio::testing {

inline std::vector<float> sine(double freq, std::uint32_t rate, std::size_t frames, bool stereo,
                               float amplitude = 0.5f, std::size_t phase_frames = 0) {
  std::vector<float> out;
  out.reserve(frames * (stereo ? 2 : 1));
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i + phase_frames) / rate;
    const float v = amplitude * static_cast<float>(std::sin(2.0 * M_PI * freq * t));
    out.push_back(v);
    if (stereo) out.push_back(-v);  // right channel inverted: catches swapped or mixed channels
  }
  return out;
}

inline std::vector<float> white_noise(std::size_t n, float amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(n);
  for (float& v : out) v = dist(rng);
  return out;
}

// Partials {frequency in Hz, amplitude} summed, all with the same vibrato: `vibrato` is the
// relative depth of a 5.5-Hz frequency swing (0.015: a singer's). One partial makes a tone,
// a few notes' partials a chord.
inline std::vector<float> partials(std::uint32_t rate, std::size_t frames,
                                   std::span<const std::pair<double, double>> parts,
                                   double vibrato = 0.0) {
  std::vector<float> out(frames, 0.0f);
  std::vector<double> phase(parts.size(), 0.0);
  for (std::size_t i = 0; i < frames; ++i) {
    const double swing = 1.0 + vibrato * std::sin(2.0 * M_PI * 5.5 * static_cast<double>(i) / rate);
    double v = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      phase[p] += 2.0 * M_PI * parts[p].first * swing / rate;
      v += parts[p].second * std::sin(phase[p] + static_cast<double>(p));
    }
    out[i] = static_cast<float>(v);
  }
  return out;
}

// A held vowel: a pulse train at `f0` Hz (with the vibrato of `partials`) through two-pole
// resonators at the formants {frequency, bandwidth in Hz}.
inline std::vector<float> vowel(std::uint32_t rate, std::size_t frames, double f0,
                                std::span<const std::pair<double, double>> formants,
                                double vibrato = 0.0) {
  std::vector<double> source(frames, 0.0);
  double cycles = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double swing = 1.0 + vibrato * std::sin(2.0 * M_PI * 5.5 * static_cast<double>(i) / rate);
    const double next = cycles + f0 * swing / rate;
    if (std::floor(next) > std::floor(cycles)) source[i] = 1.0;
    cycles = next;
  }
  std::vector<float> out(frames, 0.0f);
  for (const auto& [freq, bandwidth] : formants) {
    const double r = std::exp(-M_PI * bandwidth / rate);
    const double a1 = 2.0 * r * std::cos(2.0 * M_PI * freq / rate), a2 = -r * r;
    double y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      const double y = (1.0 - r) * source[i] + a1 * y1 + a2 * y2;
      y2 = y1;
      y1 = y;
      out[i] += static_cast<float>(y);
    }
  }
  return out;
}

// Noises of other spectra than white, each scaled to an RMS of 1: pink (-3 dB per octave,
// Paul Kellet's filter), brown (-6 dB per octave: leaky integrated white noise), mains hum
// (50 Hz and its harmonics up to 1 kHz, falling by 3 dB each, over white noise 30 dB down) and
// a 1-kHz tone over white noise 10 dB down.
enum class NoiseKind { White, Pink, Brown, Hum, ToneInNoise };

inline std::vector<float> noise_of_kind(NoiseKind kind, std::uint32_t rate, std::size_t frames,
                                        unsigned seed) {
  const auto white = white_noise(frames, 1.0f, seed);
  std::vector<double> out(frames, 0.0);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, brown = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double w = white[i], t = static_cast<double>(i) / rate;
    switch (kind) {
      case NoiseKind::White:
        out[i] = w;
        break;
      case NoiseKind::Pink:
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        out[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
        break;
      case NoiseKind::Brown:
        brown = 0.998 * brown + 0.05 * w;
        out[i] = brown;
        break;
      case NoiseKind::Hum:
        for (int h = 1; h <= 20; ++h)
          out[i] += std::pow(10.0, -3.0 * (h - 1) / 20.0) * std::sin(2.0 * M_PI * 50.0 * h * t + h);
        out[i] += 0.03 * w;
        break;
      case NoiseKind::ToneInNoise:
        out[i] = std::sin(2.0 * M_PI * 1000.0 * t) + 0.3 * w;
        break;
    }
  }
  double power = 0;
  for (double v : out) power += v * v;
  const double scale = frames == 0 ? 0.0 : 1.0 / std::sqrt(power / static_cast<double>(frames));
  std::vector<float> scaled(frames);
  for (std::size_t i = 0; i < frames; ++i) scaled[i] = static_cast<float>(out[i] * scale);
  return scaled;
}

// One channel of interleaved samples.
inline std::vector<float> channel(std::span<const float> interleaved, std::size_t channels,
                                  std::size_t which) {
  std::vector<float> out;
  for (std::size_t i = which; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

// Power of one frequency (Goertzel), normalised so a full-scale sine of amplitude A gives A^2/4.
inline double tone_power(std::span<const float> x, double freq, std::uint32_t rate) {
  const double w = 2.0 * M_PI * freq / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  const double n = static_cast<double>(x.size());
  return power / (n * n);
}

inline double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// Best normalised cross-correlation of `b` against `a` over lags 0..max_lag (b delayed).
inline std::pair<double, std::size_t> best_correlation(std::span<const float> a,
                                                       std::span<const float> b,
                                                       std::size_t max_lag) {
  double best = -2;
  std::size_t best_lag = 0;
  for (std::size_t lag = 0; lag <= max_lag && lag < b.size(); ++lag) {
    const std::size_t n = std::min(a.size(), b.size() - lag);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ab += static_cast<double>(a[i]) * b[i + lag];
      aa += static_cast<double>(a[i]) * a[i];
      bb += static_cast<double>(b[i + lag]) * b[i + lag];
    }
    const double c = (aa > 0 && bb > 0) ? ab / std::sqrt(aa * bb) : 0.0;
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  return {best, best_lag};
}

// Whether `program` is an executable file in a folder of PATH.
inline bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  for (std::string_view rest = path ? path : ""; !rest.empty();) {
    const std::string_view dir = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    const std::string file = std::string(dir.empty() ? "." : dir) + "/" + std::string(program);
    if (::access(file.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The failure message of a test whose signal from outside programs came out empty: those of
// `programs` that are not installed (scripts/setup installs them all), or, when all are, that
// they failed.
inline std::string why_no_signal(std::initializer_list<std::string_view> programs) {
  std::string missing, all;
  std::size_t count = 0;
  for (std::string_view p : programs) {
    all += (all.empty() ? "" : " and ") + std::string(p);
    if (on_path(p)) continue;
    missing += (missing.empty() ? "" : " and ") + std::string(p);
    ++count;
  }
  if (count == 0) return all + " ran but made no signal";
  return missing + (count == 1 ? " is" : " are") +
         " not installed: scripts/setup installs what the tests need";
}

// Speech from espeak-ng as floats at 22,050 Hz mono; nothing when espeak-ng is not installed.
inline std::optional<std::vector<float>> speech(const std::string& text) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zef_speech_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path wav = dir / "speech.wav";
  const std::string cmd = "espeak-ng -w '" + wav.string() + "' '" + text + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(wav, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  // Walk the RIFF chunks to "data"; espeak-ng writes 16-bit mono PCM.
  std::size_t pos = 12;
  auto u32 = [&](std::size_t p) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[p])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[p + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[p + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[p + 3])) << 24;
  };
  while (pos + 8 <= bytes.size()) {
    const std::string id(bytes.data() + pos, 4);
    std::size_t size = u32(pos + 4);
    if (id == "data") {
      size = std::min(size, bytes.size() - pos - 8);
      std::vector<float> out(size / 2);
      for (std::size_t i = 0; i < out.size(); ++i) {
        const auto lo = static_cast<unsigned char>(bytes[pos + 8 + 2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[pos + 9 + 2 * i]);
        out[i] = static_cast<float>(static_cast<std::int16_t>(lo | hi << 8)) / 32768.0f;
      }
      return out;
    }
    pos += 8 + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace zef::audio::testing
