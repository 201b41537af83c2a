// Running a compiled network one hop at a time. A Plan is made once from a Model (read-only
// afterwards, shared by every clone); a RunState holds everything one stream changes: the
// memory of the streaming operators (windows of past frames, recurrent states) and the
// working tensors, all in one arena allocated when the state is made. Running allocates
// nothing.
//
// Operators: conv (grouped, strided, padded along the last axis), deconv (transposed),
// vesk_stream_window (the last k-1 frames before the current one), vesk_gru (one GRU step,
// gates z, r, h, reset applied after the recurrent product), vesk_grouped_linear, linear,
// relu, sigmoid, tanh, add, mul, reshape, transpose, sum_reduce.
#pragma once

#include <cstddef>
#include <deep_filter/error.hpp>
#include <deep_filter/nnef/graph.hpp>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace deep_filter::nnef {

struct TensorInfo {
  std::string name;
  std::vector<std::size_t> shape;
  std::size_t offset = 0;  // in the arena, in floats
  std::size_t size = 0;    // elements
};

class Kernel;

// Fuses activations into the operation before them where that operation has no other reader.
Model optimize(Model model);

class Plan {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<const Plan>, Error> compile(
      const Model& model);
  ~Plan();
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  const std::string& name() const { return name_; }
  const std::vector<TensorInfo>& inputs() const { return inputs_; }
  const std::vector<TensorInfo>& outputs() const { return outputs_; }
  std::size_t arena_size() const { return arena_size_; }
  // Runs every operation on an arena of arena_size() floats.
  void run(float* arena) const;

 private:
  Plan();
  friend class PlanBuilder;

  std::string name_;
  std::vector<TensorInfo> inputs_;
  std::vector<TensorInfo> outputs_;
  std::vector<std::unique_ptr<Kernel>> kernels_;
  std::vector<std::vector<float>> weights_;  // repacked weights the kernels point into
  std::size_t arena_size_ = 0;
};

// The mutable side of one network for one stream. Copying gives an independent clone that
// shares the plan.
class RunState {
 public:
  // A fresh state: no past frames, zero recurrent states.
  explicit RunState(std::shared_ptr<const Plan> plan);

  std::span<float> input(std::size_t index);
  std::span<const float> output(std::size_t index) const;
  // One hop: reads the inputs, advances the streaming memory, writes the outputs.
  void run();

  const std::shared_ptr<const Plan>& plan() const { return plan_; }

 private:
  std::shared_ptr<const Plan> plan_;
  std::vector<float> arena_;
};

}  // namespace deep_filter::nnef
