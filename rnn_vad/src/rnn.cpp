/*
 * Runs a small recurrent network whose int8 weights and biases are scaled by 1/256, with tanh and
 * sigmoid computed from a table. RnnModel::layout cuts one blob of kWeightBytes into per-layer
 * spans at fixed offsets. borrowed points into the caller's bytes, which must outlive the model.
 * owned keeps its vector alive through the shared storage_, so copies of the model stay valid.
 * builtin lays out builtin_weights. RnnState holds the VAD GRU state across calls, and compute_vad
 * runs the input dense layer, then the VAD GRU, which updates that state in place, then the VAD
 * output layer.
 */
#include <cassert>
#include <cmath>
#include <rnn_vad/rnn.hpp>
#include <rnn_vad/weights.hpp>
#include <utility>

namespace rnn_vad::rnn {

namespace {

// Each weighted sum is multiplied by this before activation, so a raw sum of 128 becomes 0.5.
constexpr float kWeightScale = 1.0f / 256.0f;

// tanh(0.04 i) for i = 0..200 as published with the trained model. Three entries (70, 170, 190)
// are one unit of the last digit below the rounding of the exact value; the weights were
// trained with these, so they are kept.
constexpr std::array<float, 201> kTansigTable = {
    0.000000f, 0.039979f, 0.079830f, 0.119427f, 0.158649f, 0.197375f, 0.235496f, 0.272905f,
    0.309507f, 0.345214f, 0.379949f, 0.413644f, 0.446244f, 0.477700f, 0.507977f, 0.537050f,
    0.564900f, 0.591519f, 0.616909f, 0.641077f, 0.664037f, 0.685809f, 0.706419f, 0.725897f,
    0.744277f, 0.761594f, 0.777888f, 0.793199f, 0.807569f, 0.821040f, 0.833655f, 0.845456f,
    0.856485f, 0.866784f, 0.876393f, 0.885352f, 0.893698f, 0.901468f, 0.908698f, 0.915420f,
    0.921669f, 0.927473f, 0.932862f, 0.937863f, 0.942503f, 0.946806f, 0.950795f, 0.954492f,
    0.957917f, 0.961090f, 0.964028f, 0.966747f, 0.969265f, 0.971594f, 0.973749f, 0.975743f,
    0.977587f, 0.979293f, 0.980869f, 0.982327f, 0.983675f, 0.984921f, 0.986072f, 0.987136f,
    0.988119f, 0.989027f, 0.989867f, 0.990642f, 0.991359f, 0.992020f, 0.992631f, 0.993196f,
    0.993718f, 0.994199f, 0.994644f, 0.995055f, 0.995434f, 0.995784f, 0.996108f, 0.996407f,
    0.996682f, 0.996937f, 0.997172f, 0.997389f, 0.997590f, 0.997775f, 0.997946f, 0.998104f,
    0.998249f, 0.998384f, 0.998508f, 0.998623f, 0.998728f, 0.998826f, 0.998916f, 0.999000f,
    0.999076f, 0.999147f, 0.999213f, 0.999273f, 0.999329f, 0.999381f, 0.999428f, 0.999472f,
    0.999513f, 0.999550f, 0.999585f, 0.999617f, 0.999646f, 0.999673f, 0.999699f, 0.999722f,
    0.999743f, 0.999763f, 0.999781f, 0.999798f, 0.999813f, 0.999828f, 0.999841f, 0.999853f,
    0.999865f, 0.999875f, 0.999885f, 0.999893f, 0.999902f, 0.999909f, 0.999916f, 0.999923f,
    0.999929f, 0.999934f, 0.999939f, 0.999944f, 0.999948f, 0.999952f, 0.999956f, 0.999959f,
    0.999962f, 0.999965f, 0.999968f, 0.999970f, 0.999973f, 0.999975f, 0.999977f, 0.999978f,
    0.999980f, 0.999982f, 0.999983f, 0.999984f, 0.999986f, 0.999987f, 0.999988f, 0.999989f,
    0.999990f, 0.999990f, 0.999991f, 0.999992f, 0.999992f, 0.999993f, 0.999994f, 0.999994f,
    0.999994f, 0.999995f, 0.999995f, 0.999996f, 0.999996f, 0.999996f, 0.999997f, 0.999997f,
    0.999997f, 0.999997f, 0.999997f, 0.999998f, 0.999998f, 0.999998f, 0.999998f, 0.999998f,
    0.999998f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f,
    0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 1.000000f, 1.000000f,
    1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f,
    1.000000f,
};

// Position and element count of one array inside the weight blob.
struct Span {
  std::size_t offset;
  std::size_t length;
};

// Offsets of the 15 arrays inside the weight blob.
constexpr Span kInputDenseBias{0, 24}, kInputDenseWeights{24, 1008};
// Lengths follow the layer shapes: bias is 3 × neurons and weights are inputs × 3 × neurons, so
// for the VAD GRU these are 72 = 3 × 24 and 1728 = 24 × 72.
constexpr Span kVadGruBias{1032, 72}, kVadGruInput{1104, 1728}, kVadGruRecurrent{2832, 1728};
constexpr Span kNoiseGruBias{4560, 144}, kNoiseGruInput{4704, 12960},
    kNoiseGruRecurrent{17664, 6912};
constexpr Span kDenoiseGruBias{24576, 288}, kDenoiseGruInput{24864, 32832},
    kDenoiseGruRecurrent{57696, 27648};
constexpr Span kDenoiseOutputBias{85344, 22}, kDenoiseOutputWeights{85366, 2112};
constexpr Span kVadOutputBias{87478, 1}, kVadOutputWeights{87479, 24};
// The arrays are contiguous, so the end of the last one must equal the blob size; this is checked
// at compile time.
static_assert(kVadOutputWeights.offset + kVadOutputWeights.length == kWeightBytes);

std::span<const std::int8_t> part(std::span<const std::int8_t> w, Span s) {
  return w.subspan(s.offset, s.length);
}

}  // namespace

float tansig_approx(float v) {
  // Inputs at or beyond ±8 saturate, which also keeps the index computed below within the table's
  // 201 entries.
  if (!(v < 8.0f)) return 1.0f;  // reversed tests also catch NaN
  if (!(v > -8.0f)) return -1.0f;
  float sign = 1.0f;
  if (v < 0) {
    v = -v;
    sign = -1.0f;
  }
  // k is round(25v), the nearest table step of 0.04, and d is the remainder in about [-0.02,
  // 0.02]. The correction uses the slope 1 - y^2. For v = 0.05: k = 1, d = 0.01, y = 0.039979, and
  // the result is about 0.049959.
  const int k = static_cast<int>(std::floor(0.5f + 25.0f * v));
  const float d = v - 0.04f * static_cast<float>(k);
  const float y = kTansigTable[static_cast<std::size_t>(k)];
  const float dy = 1.0f - y * y;
  return sign * (y + d * dy * (1.0f - y * d));
}

// Uses the identity sigmoid(v) = (1 + tanh(v / 2)) / 2.
float sigmoid_approx(float v) { return 0.5f + 0.5f * tansig_approx(0.5f * v); }

float activate(Activation activation, float v) {
  switch (activation) {
    case Activation::Tanh:
      return tansig_approx(v);
    case Activation::Sigmoid:
      return sigmoid_approx(v);
    case Activation::Relu:
      return v > 0.0f ? v : 0.0f;
  }
  // A value outside the enumerators returns the input unchanged.
  return v;
}

// Weights are stored input-major: the weight from input j to neuron i is at j * n + i. Both counts
// are clamped to the spans, so output elements past nb_neurons are left untouched and inputs past
// the shorter length are skipped.
void DenseLayer::compute(std::span<float> output, std::span<const float> input) const {
  const std::size_t n = nb_neurons;
  const std::size_t outputs = std::min(n, output.size());
  const std::size_t inputs = std::min(input.size(), nb_inputs);
  for (std::size_t i = 0; i < outputs; ++i) {
    float sum = bias[i];
    for (std::size_t j = 0; j < inputs; ++j) sum += input_weights[j * n + i] * input[j];
    output[i] = activate(activation, sum * kWeightScale);
  }
}

// Each weight row holds three gate blocks of n values in the order update (z), reset (r) and
// candidate, so the stride is 3n.
void GruLayer::compute(std::span<float> state, std::span<const float> input) const {
  const std::size_t n = nb_neurons;
  assert(n > 0 && n <= kMaxGruNeurons && state.size() >= n && input.size() >= nb_inputs);
  const std::size_t stride = 3 * n;
  std::array<float, kMaxGruNeurons> z{}, r{}, h{};
  for (std::size_t gate = 0; gate < 2; ++gate) {
    float* out = gate == 0 ? z.data() : r.data();
    for (std::size_t i = 0; i < n; ++i) {
      float sum = bias[gate * n + i];
      for (std::size_t j = 0; j < nb_inputs; ++j)
        sum += input_weights[j * stride + gate * n + i] * input[j];
      for (std::size_t j = 0; j < n; ++j)
        sum += recurrent_weights[j * stride + gate * n + i] * state[j];
      out[i] = sigmoid_approx(sum * kWeightScale);
    }
  }
  // The reset gate scales the old state element by element before it enters the candidate's
  // recurrent sum.
  for (std::size_t i = 0; i < n; ++i) {
    float sum = bias[2 * n + i];
    for (std::size_t j = 0; j < nb_inputs; ++j)
      sum += input_weights[j * stride + 2 * n + i] * input[j];
    for (std::size_t j = 0; j < n; ++j)
      sum += recurrent_weights[j * stride + 2 * n + i] * (state[j] * r[j]);
    h[i] = activate(activation, sum * kWeightScale);
  }
  // This runs only after every gate is computed from the old state. z = 1 keeps a neuron's old
  // value, and z = 0 replaces it with the candidate.
  for (std::size_t i = 0; i < n; ++i) state[i] = (1.0f - z[i]) * h[i] + z[i] * state[i];
}

RnnModel RnnModel::layout(std::span<const std::int8_t> w) {
  RnnModel m;
  // 42 features feed 24 neurons; the counts match the 1008 = 42 × 24 weights.
  m.input_dense = {part(w, kInputDenseBias), part(w, kInputDenseWeights), 42, 24, Activation::Tanh};
  m.vad_gru = {part(w, kVadGruBias), part(w, kVadGruInput), part(w, kVadGruRecurrent), 24, 24,
               Activation::Relu};
  m.noise_gru = {
      part(w, kNoiseGruBias), part(w, kNoiseGruInput), part(w, kNoiseGruRecurrent), 90, 48,
      Activation::Relu};
  m.denoise_gru = {
      part(w, kDenoiseGruBias), part(w, kDenoiseGruInput), part(w, kDenoiseGruRecurrent), 114, 96,
      Activation::Relu};
  m.denoise_output = {part(w, kDenoiseOutputBias), part(w, kDenoiseOutputWeights), 96, 22,
                      Activation::Sigmoid};
  m.vad_output = {part(w, kVadOutputBias), part(w, kVadOutputWeights), 24, 1, Activation::Sigmoid};
  return m;
}

// Any other size is rejected, and the model's spans point into weights.
std::optional<RnnModel> RnnModel::borrowed(std::span<const std::int8_t> weights) {
  if (weights.size() != kWeightBytes) return std::nullopt;
  return layout(weights);
}

std::optional<RnnModel> RnnModel::owned(std::vector<std::int8_t> weights) {
  if (weights.size() != kWeightBytes) return std::nullopt;
  // layout reads from the shared vector rather than from the argument it was moved from, and
  // storage_ keeps that buffer alive for every copy of the model.
  auto storage = std::make_shared<const std::vector<std::int8_t>>(std::move(weights));
  RnnModel m = layout(*storage);
  m.storage_ = std::move(storage);
  return m;
}

RnnModel RnnModel::builtin() { return layout(builtin_weights()); }

RnnState::RnnState(RnnModel model) : model_(std::move(model)) {
  // The fixed state array must match the GRU width read from the model.
  assert(model_.vad_gru.nb_neurons == vad_gru_state_.size());
}

void RnnState::compute_vad(std::span<float> output, std::span<const float> features) {
  assert(features.size() == model_.input_dense.nb_inputs);
  // Stack scratch space; only the first n values are written and read.
  std::array<float, kMaxDenseNeurons> dense{};
  const std::size_t n = model_.input_dense.nb_neurons;
  assert(n <= kMaxDenseNeurons);
  model_.input_dense.compute(std::span(dense).first(n), features);
  model_.vad_gru.compute(vad_gru_state_, std::span<const float>(dense).first(n));
  // output receives one value per vad_output neuron, a sigmoid in (0, 1).
  model_.vad_output.compute(output, vad_gru_state_);
}

}  // namespace rnn_vad::rnn
