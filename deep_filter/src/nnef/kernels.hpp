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
void activate(Activation act, float* y, std::size_t n);

}  // namespace kernels

}  // namespace deep_filter::nnef
