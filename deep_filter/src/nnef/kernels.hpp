// The operators of the streaming engine. Each kernel reads and writes tensors in one run
// state's arena at offsets fixed when the plan was made; weights live in the plan.
#pragma once

#include <cstddef>
#include <vector>

namespace deep_filter::nnef {

enum class Activation { None, Relu, Sigmoid, Tanh };

class Kernel {
 public:
  virtual ~Kernel() = default;
  virtual void run(float* arena) const = 0;
};

namespace kernels {

// y[i] += a * x[i]
void axpy(float* y, float a, const float* x, std::size_t n);
float dot(const float* a, const float* b, std::size_t n);
// 1x1 convolution over F positions: y[o][f] = bias[o] + sum_c wt[c][o] x[c][f], with the
// filter transposed ([C][O]) so the inner loop runs over contiguous outputs; `acc` holds O.
void pointwise(const float* wt, const float* bias, float bias_value, const float* x, float* y,
               std::size_t channels, std::size_t outs, std::size_t positions, float* acc);
// One GRU state update from the gate pre-activations gx (W x + bW) and gh (R h + bR), each
// [z | r | n] of 3H: h = (1 - z) h' + z h with z, r = sigmoid, h' = tanh(xn + r hn).
void gru_update(const float* gx, const float* gh, float* h, std::size_t hidden);
// y[i] += a * x[i * stride]
void axpy_strided(float* y, float a, const float* x, std::size_t stride, std::size_t n);
void activate(Activation act, float* y, std::size_t n);

}  // namespace kernels

}  // namespace deep_filter::nnef
