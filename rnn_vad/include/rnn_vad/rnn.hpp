// The small recurrent network of the voice-activity detector: 8-bit weights with a fixed scale
// of 1/256, dense and gated-recurrent layers, and a table-driven tanh. The model holds the six
// layers of the RNNoise design; only its voice-activity branch (input_dense, vad_gru,
// vad_output) is ever computed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace rnn_vad::rnn {

enum class Activation : std::uint8_t { Tanh = 0, Sigmoid = 1, Relu = 2 };

inline constexpr std::size_t kMaxGruNeurons = 128;
inline constexpr std::size_t kMaxDenseNeurons = 384;

// tanh from a 201-entry table with a first-order correction: exact 0 at 0, +-1 from |v| >= 8
// (NaN gives 1).
float tansig_approx(float v);
// 0.5 + 0.5 tanh(v / 2), with the same limits.
float sigmoid_approx(float v);
float activate(Activation activation, float v);

struct DenseLayer {
  std::span<const std::int8_t> bias;           // one per neuron
  std::span<const std::int8_t> input_weights;  // input-major: [j * nb_neurons + i]
  std::size_t nb_inputs = 0;
  std::size_t nb_neurons = 0;
  Activation activation = Activation::Tanh;

  // Writes min(nb_neurons, output.size()) values from min(input.size(), nb_inputs) inputs.
  void compute(std::span<float> output, std::span<const float> input) const;
};

struct GruLayer {
  std::span<const std::int8_t> bias;               // 3 x neurons: update, reset, candidate
  std::span<const std::int8_t> input_weights;      // [j * 3N + gate * N + i]
  std::span<const std::int8_t> recurrent_weights;  // [j * 3N + gate * N + i], j over the state
  std::size_t nb_inputs = 0;
  std::size_t nb_neurons = 0;
  Activation activation = Activation::Relu;  // of the candidate; the gates use the sigmoid

  // One recurrent step; `state` (nb_neurons values) is replaced in place.
  void compute(std::span<float> state, std::span<const float> input) const;
};

// Size of the trained weight array: 15 arrays back to back (see rnn.cpp for the offsets).
inline constexpr std::size_t kWeightBytes = 87503;

class RnnModel {
 public:
  // A model over weights that outlive it (the built-in array); nothing when the size is wrong.
  static std::optional<RnnModel> borrowed(std::span<const std::int8_t> weights);
  // A model that owns its own copy of the weights.
  static std::optional<RnnModel> owned(std::vector<std::int8_t> weights);
  // The trained model embedded in the program (borrowed, never copied).
  static RnnModel builtin();

  DenseLayer input_dense;
  GruLayer vad_gru;
  GruLayer noise_gru;
  GruLayer denoise_gru;
  DenseLayer denoise_output;
  DenseLayer vad_output;

 private:
  static RnnModel layout(std::span<const std::int8_t> weights);
  std::shared_ptr<const std::vector<std::int8_t>> storage_;  // null when borrowed
};

class RnnState {
 public:
  explicit RnnState(RnnModel model);

  // input_dense on the 42 features, one vad_gru step, then vad_output into output[0].
  void compute_vad(std::span<float> output, std::span<const float> features);

  std::span<const float> vad_gru_state() const { return vad_gru_state_; }
  const RnnModel& model() const { return model_; }

 private:
  RnnModel model_;
  std::array<float, 24> vad_gru_state_{};
};

}  // namespace rnn_vad::rnn
