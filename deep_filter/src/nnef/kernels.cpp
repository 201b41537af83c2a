#include "nnef/kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

// The hot loops get an AVX2/FMA clone picked at load time; other CPUs run the baseline.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define DF_HOT __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define DF_HOT
#endif

namespace deep_filter::nnef::kernels {

DF_HOT void axpy(float* __restrict y, float a, const float* __restrict x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

namespace {

// With the output count fixed at compile time the accumulators stay in vector registers for
// the whole sweep over the input channels.
template <std::size_t Outs>
inline void pointwise_fixed(const float* __restrict wt, const float* __restrict bias,
                            float bias_value, const float* __restrict x, float* __restrict y,
                            std::size_t channels, std::size_t positions) {
  for (std::size_t f = 0; f < positions; ++f) {
    float acc[Outs];
    for (std::size_t o = 0; o < Outs; ++o) acc[o] = bias != nullptr ? bias[o] : bias_value;
    for (std::size_t c = 0; c < channels; ++c) {
      const float v = x[c * positions + f];
      const float* w = wt + c * Outs;
      for (std::size_t o = 0; o < Outs; ++o) acc[o] += v * w[o];
    }
    for (std::size_t o = 0; o < Outs; ++o) y[o * positions + f] = acc[o];
  }
}

}  // namespace

DF_HOT void pointwise(const float* __restrict wt, const float* __restrict bias, float bias_value,
                      const float* __restrict x, float* __restrict y, std::size_t channels,
                      std::size_t outs, std::size_t positions, float* __restrict acc) {
  if (outs == 64) return pointwise_fixed<64>(wt, bias, bias_value, x, y, channels, positions);
  for (std::size_t f = 0; f < positions; ++f) {
    if (bias != nullptr)
      for (std::size_t o = 0; o < outs; ++o) acc[o] = bias[o];
    else
      for (std::size_t o = 0; o < outs; ++o) acc[o] = bias_value;
    for (std::size_t c = 0; c < channels; ++c) {
      const float v = x[c * positions + f];
      if (v == 0.0f) continue;  // inputs after a ReLU are often zero
      const float* w = wt + c * outs;
      for (std::size_t o = 0; o < outs; ++o) acc[o] += v * w[o];
    }
    for (std::size_t o = 0; o < outs; ++o) y[o * positions + f] = acc[o];
  }
}

namespace {

// exp(x) for |x| <= 88 by range reduction to 2^n e^r, |r| <= ln2/2, and a degree-6
// polynomial: relative error about 1e-7, and written so the loops around it vectorise.
inline float exp_approx(float x) {
  x = std::min(88.0f, std::max(-88.0f, x));
  const float t = x * 1.44269504f;
  const auto n = static_cast<std::int32_t>(t + (t >= 0.0f ? 0.5f : -0.5f));
  const float nf = static_cast<float>(n);
  const float r = (x - nf * 0.693359375f) + nf * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  return p * std::bit_cast<float>((n + 127) << 23);
}

}  // namespace

DF_HOT void gru_update(const float* __restrict gx, const float* __restrict gh, float* __restrict h,
                       std::size_t hidden) {
  const std::size_t H = hidden;
  for (std::size_t j = 0; j < H; ++j) {
    const float z = 1.0f / (1.0f + exp_approx(-(gx[j] + gh[j])));
    const float r = 1.0f / (1.0f + exp_approx(-(gx[H + j] + gh[H + j])));
    const float a = gx[2 * H + j] + r * gh[2 * H + j];
    const float n = 1.0f - 2.0f / (exp_approx(2.0f * a) + 1.0f);  // tanh(a)
    h[j] = (1.0f - z) * n + z * h[j];
  }
}

DF_HOT void axpy_strided(float* __restrict y, float a, const float* __restrict x,
                         std::size_t stride, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i * stride];
}

DF_HOT float dot(const float* __restrict a, const float* __restrict b, std::size_t n) {
  // Eight independent partial sums: vectorised without reassociating one long chain.
  float acc[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  float s = 0;
  for (; i < n; ++i) s += a[i] * b[i];
  for (float v : acc) s += v;
  return s;
}

void activate(Activation act, float* y, std::size_t n) {
  switch (act) {
    case Activation::None:
      return;
    case Activation::Relu:
      for (std::size_t i = 0; i < n; ++i) y[i] = y[i] > 0.0f ? y[i] : 0.0f;
      return;
    case Activation::Sigmoid:
      for (std::size_t i = 0; i < n; ++i) y[i] = 1.0f / (1.0f + std::exp(-y[i]));
      return;
    case Activation::Tanh:
      for (std::size_t i = 0; i < n; ++i) y[i] = std::tanh(y[i]);
      return;
  }
}

}  // namespace deep_filter::nnef::kernels
