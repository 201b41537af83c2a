#include "nnef/kernels.hpp"

#include <cmath>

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
