/*
 * Turns each frame of samples into a speech probability. It high-passes the new samples into a
 * sliding history. It takes windowed spectra of the newest window and of a window shifted by the
 * detected pitch period. From these it builds band energies, pitch correlation, cepstral
 * coefficients, their time differences and a spectral variability value in features_, then runs
 * the RNN. VadState carries the filter memory, history, pitch finder, network state and a ring of
 * eight cepstra, so frames must arrive in order. A near-silent frame returns 0 before the ring and
 * the network are touched.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <rnn_vad/vad.hpp>

namespace rnn_vad::vad {

namespace {

// Band edges in units of 4 bins (200 Hz).
constexpr std::array<std::size_t, kBands> kEdges = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                                    14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};

using Spectrum = std::array<fft::Complex, kFreqSize>;
using Bands = std::array<float, kBands>;

// Triangular band sums of f(bin) over the 22 bands (the outer two doubled).
template <class F>
Bands band_sums(F&& f) {
  // Each band spans (edge difference) × 4 bins, and every bin is split linearly between band b and
  // band b + 1. In band 0, bin 1 adds 0.75 of its value to band 0 and 0.25 to band 1. The outer
  // two bands receive only half a triangle, so they are doubled.
  Bands out{};
  for (std::size_t b = 0; b + 1 < kBands; ++b) {
    const std::size_t size = (kEdges[b + 1] - kEdges[b]) * 4;
    for (std::size_t j = 0; j < size; ++j) {
      const float frac = static_cast<float>(j) / static_cast<float>(size);
      const float p = f(kEdges[b] * 4 + j);
      out[b] += (1.0f - frac) * p;
      out[b + 1] += frac * p;
    }
  }
  out[0] *= 2;
  out[kBands - 1] *= 2;
  return out;
}

void windowed_spectrum(fft::RealFft& fft, const float* x, Spectrum& out) {
  const CommonState& c = common();
  std::array<float, kWindowSize> buf;
  // The shared window is applied before the FFT, and the bins are scaled by 1 / kWindowSize
  // afterwards.
  for (std::size_t i = 0; i < kWindowSize; ++i) buf[i] = x[i] * c.window[i];
  fft.forward(buf, out);
  constexpr float kScale = 1.0f / kWindowSize;
  for (auto& bin : out) {
    bin.re *= kScale;
    bin.im *= kScale;
  }
}

}  // namespace

std::unique_ptr<VadState> VadState::create() {
  return std::make_unique<VadState>(rnn::RnnModel::builtin());
}

std::unique_ptr<VadState> VadState::from_model_owned(rnn::RnnModel model) {
  return std::make_unique<VadState>(std::move(model));
}

VadState::VadState(rnn::RnnModel model)
    : network_(std::move(model)), fft_(common().twiddles, kFrameSize) {}

float VadState::process_frame(std::span<const float> samples) {
  // 1. Shift the history and append the high-passed frame.
  std::memmove(history_.data(), history_.data() + kFrameSize,
               (kPitchBufSize - kFrameSize) * sizeof(float));
  const std::size_t n = std::min(samples.size(), kFrameSize);
  float* dst = history_.data() + (kPitchBufSize - kFrameSize);
  // y[n] = x[n] - 2x[n-1] + x[n-2] + b1 y[n-1] - a1 y[n-2]: a double zero at DC, with the state in
  // mem0_/mem1_ carried across frames.
  constexpr double b1 = static_cast<double>(1.99599f);
  constexpr double a1 = static_cast<double>(0.996f);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = samples[i];
    const double y = x + mem0_;
    mem0_ = static_cast<float>(mem1_ + b1 * y - 2.0 * x);
    mem1_ = static_cast<float>(x - a1 * y);
    dst[i] = static_cast<float>(y);
  }
  // The padding bypasses the filter, so the filter state advances only by the real samples.
  std::fill(dst + n, dst + kFrameSize, 0.0f);  // a short frame is padded with silence

  // 2-3. Frame spectrum and band energies.
  Spectrum X, P;
  windowed_spectrum(fft_, history_.data() + (kPitchBufSize - kWindowSize), X);
  const Bands ex = band_sums([&](std::size_t k) { return X[k].re * X[k].re + X[k].im * X[k].im; });

  // 4-6. Pitch, the pitch-delayed spectrum and the normalised band correlation.
  const auto [period, gain] = pitch_.process(history_);
  (void)gain;
  // The window moves relative to offset kPitchMaxPeriod, so a longer period reads older samples.
  windowed_spectrum(fft_, history_.data() + (kPitchMaxPeriod - period), P);
  const Bands ep = band_sums([&](std::size_t k) { return P[k].re * P[k].re + P[k].im * P[k].im; });
  Bands exp = band_sums([&](std::size_t k) { return X[k].re * P[k].re + X[k].im * P[k].im; });
  // This gives a normalised correlation per band; the 0.001 keeps the divisor positive in empty
  // bands.
  for (std::size_t b = 0; b < kBands; ++b) exp[b] /= std::sqrt(0.001f + ex[b] * ep[b]);

  // 7. Pitch features.
  std::array<float, kBands> tmp;
  dct(tmp, exp);
  // The first six DCT terms of the correlation fill features 34 to 39, and feature 40 is the
  // period, centred on 300: a period of 60 gives -2.4.
  for (std::size_t i = 0; i < 6; ++i) features_[34 + i] = tmp[i];
  features_[34] -= 1.3f;
  features_[35] -= 0.9f;
  features_[40] = 0.01f * (static_cast<float>(period) - 300.0f);

  // 8. Log spectrum with a floor that follows the loudest band.
  Bands ly;
  float log_max = -2, follow = -2, energy = 0;
  for (std::size_t b = 0; b < kBands; ++b) {
    ly[b] = std::log10(0.01f + ex[b]);
    // No band sits more than 7 decades below the loudest so far, nor more than 1.5 below the value
    // carried from the previous band.
    ly[b] = std::max(log_max - 7, std::max(follow - 1.5f, ly[b]));
    log_max = std::max(log_max, ly[b]);
    follow = std::max(follow - 1.5f, ly[b]);
    energy += ex[b];
  }
  // 9. Silence: nothing more to learn from this frame.
  if (energy < 0.04f) return 0.0f;

  // 10-12. Cepstrum, its memory and the time differences.
  dct(std::span(features_).first(kBands), ly);
  features_[0] -= 12;
  features_[1] -= 4;
  // The ring holds eight rows, with c1 and c2 the two previous frames. Features 0 to 5 become
  // three-frame sums, 22 to 27 are c0 - c2 and 28 to 33 are c0 - 2c1 + c2; rows never written are
  // zero.
  const std::size_t i0 = cepstral_index_;
  std::copy_n(features_.begin(), kBands, cepstral_[i0].begin());
  const auto& c0 = cepstral_[i0];
  const auto& c1 = cepstral_[(i0 + 7) % 8];
  const auto& c2 = cepstral_[(i0 + 6) % 8];
  cepstral_index_ = (i0 + 1) % 8;
  for (std::size_t k = 0; k < 6; ++k) {
    features_[k] = c0[k] + c1[k] + c2[k];
    features_[22 + k] = c0[k] - c2[k];
    features_[28 + k] = c0[k] - 2 * c1[k] + c2[k];
  }

  // 13. Spectral variability: mean distance of each remembered frame to its nearest neighbour.
  float spec_variability = 0;
  // Compares every row with every other row, including rows still zero after start-up.
  for (std::size_t i = 0; i < 8; ++i) {
    float min_dist = 1e15f;
    for (std::size_t j = 0; j < 8; ++j) {
      if (i == j) continue;
      float dist = 0;
      for (std::size_t k = 0; k < kBands; ++k) {
        const float d = cepstral_[i][k] - cepstral_[j][k];
        dist += d * d;
      }
      min_dist = std::min(min_dist, dist);
    }
    spec_variability += min_dist;
  }
  features_[41] = spec_variability / 8 - 2.1f;

  // 14. The network.
  float prob = 0;
  // The GRU state advances only on frames that pass the silence test.
  network_.compute_vad(std::span(&prob, 1), features_);
  return prob;
}

}  // namespace rnn_vad::vad
