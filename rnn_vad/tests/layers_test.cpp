/*
 * Unit tests for the neural-network layers. They check the tanh and sigmoid approximations against
 * exact math and the GRU and dense layers against hand-computed outputs. They also check the
 * built-in model's weight layout. The layers take int8 weights, and each weighted sum is divided
 * by 256 before activation, as the expected formulas spell out. The model tests check that
 * builtin() borrows the weight bytes, that owned() copies them, and that both give identical VAD
 * outputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <rnn_vad/rnn.hpp>
#include <rnn_vad/weights.hpp>
#include <vector>

namespace rnn_vad::rnn {
namespace {

TEST(Tansig, Identities) {
  struct Case {
    float v;
    float expected;
  };
  // NaN is expected to give 1 rather than NaN. The large inputs pin saturation at exactly ±1.
  const Case cases[] = {
      {0.0f, 0.0f},
      {8.0f, 1.0f},
      {-8.0f, -1.0f},
      {100.0f, 1.0f},
      {-1e30f, -1.0f},
      {std::numeric_limits<float>::quiet_NaN(), 1.0f},
      {std::numeric_limits<float>::infinity(), 1.0f},
      // Table points: the published entries where they differ from tanh rounded to 6 digits.
      {0.04f * 70, 0.992631f},
      {0.04f * 170, 0.999997f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(tansig_approx(c.v), c.expected) << c.v;
}

TEST(Tansig, CloseToTanhAndOdd) {
  // The step of 0.0137 is irregular, so the samples land at many points between any fixed grid.
  for (float v = -9.0f; v <= 9.0f; v += 0.0137f) {
    EXPECT_NEAR(tansig_approx(v), std::tanh(v), 1e-5) << v;
    // Oddness is checked with exact equality, so each negative input must mirror its positive one
    // bit for bit.
    EXPECT_EQ(tansig_approx(-v), -tansig_approx(v)) << v;
    EXPECT_NEAR(sigmoid_approx(v), 1.0 / (1.0 + std::exp(-v)), 1e-5) << v;
  }
  EXPECT_EQ(sigmoid_approx(0.0f), 0.5f);
  EXPECT_EQ(sigmoid_approx(16.0f), 1.0f);
  EXPECT_EQ(sigmoid_approx(-16.0f), 0.0f);
  EXPECT_EQ(activate(Activation::Relu, -3.0f), 0.0f);
  EXPECT_EQ(activate(Activation::Relu, 2.5f), 2.5f);
}

TEST(GruLayer, ZeroWeightsAndState) {
  // The sizes match what a layer of 2 inputs and 4 neurons reads: 3 gates × 4 neurons of bias, 2 ×
  // 12 input weights and 4 × 12 recurrent weights.
  const std::vector<std::int8_t> bias(3 * 4, 0), in(2 * 12, 0), rec(4 * 12, 0);
  for (Activation act : {Activation::Tanh, Activation::Relu, Activation::Sigmoid}) {
    const GruLayer gru{bias, in, rec, 2, 4, act};
    std::vector<float> state(4, 0.0f);
    const std::vector<float> x = {0.7f, -0.3f};
    gru.compute(state, x);
    // With all weights zero, z = sigmoid(0) = 0.5 and h = act(0), so the state becomes 0.5·act(0)
    // + 0.5·0. That is 0 for Tanh and Relu and 0.25 for Sigmoid.
    for (float s : state) EXPECT_FLOAT_EQ(s, 0.5f * activate(act, 0.0f));
  }
}

TEST(GruLayer, StepByHand) {
  // One neuron, one input: z, r and h from their own weights, checked against the formula.
  const std::vector<std::int8_t> bias = {10, -20, 30}, in = {64, -32, 100}, rec = {-50, 40, 70};
  const GruLayer gru{bias, in, rec, 1, 1, Activation::Tanh};
  float state = 0.25f;
  const float x = 0.8f;
  // Each weight array holds the gates in the order z, r, h. For example, z's pre-activation is (10
  // + 51.2 − 12.5)/256 ≈ 0.19.
  const float z = 1 / (1 + std::exp(-(10 + 64 * x + -50 * state) / 256.0f));
  const float r = 1 / (1 + std::exp(-(-20 + -32 * x + 40 * state) / 256.0f));
  // The reset gate scales the previous state before its recurrent weight is applied.
  const float h = std::tanh((30 + 100 * x + 70 * (state * r)) / 256.0f);
  const float expected = (1 - z) * h + z * state;
  gru.compute(std::span(&state, 1), std::span(&x, 1));
  EXPECT_NEAR(state, expected, 1e-5);
}

TEST(DenseLayer, InputMajorWeightsAndLengths) {
  // 3 inputs, 2 neurons: weight of input j for neuron i at j * 2 + i.
  const std::vector<std::int8_t> bias = {0, 0}, w = {1, 2, 3, 4, 5, 6};
  const DenseLayer d{bias, w, 3, 2, Activation::Relu};
  // The inputs 256, 512 and 768 cancel the /256 scaling, so out[0] = 1 + 6 + 15 = 22 and out[1] =
  // 2 + 8 + 18 = 28.
  const std::vector<float> x = {256, 512, 768};  // scaled sums become plain sums of w * x / 256
  std::vector<float> out(2);
  d.compute(out, x);
  EXPECT_FLOAT_EQ(out[0], 1 * 1 + 3 * 2 + 5 * 3);
  EXPECT_FLOAT_EQ(out[1], 2 * 1 + 4 * 2 + 6 * 3);
  // A shorter output writes only what fits; a shorter input reads only what is there.
  std::vector<float> one(1);
  // Only input 0 is read and only neuron 0 is written: 1·256/256 = 1.
  d.compute(one, std::span(x).first(1));
  EXPECT_FLOAT_EQ(one[0], 1);
}

TEST(RnnModel, BuiltinLayout) {
  const auto w = builtin_weights();
  ASSERT_EQ(w.size(), kWeightBytes);
  const RnnModel m = RnnModel::builtin();
  EXPECT_EQ(m.input_dense.bias.data(), w.data());  // borrowed, not copied
  // vad_output's input weights are the last 24 bytes of the blob, one per input of its single
  // neuron.
  EXPECT_EQ(m.vad_output.input_weights.data() + 24, w.data() + w.size());
  EXPECT_EQ(m.denoise_gru.recurrent_weights.size(), 96u * 288u);
  // Short blobs are rejected whether borrowed or owned.
  EXPECT_FALSE(RnnModel::borrowed(w.first(100)).has_value());
  EXPECT_FALSE(RnnModel::owned(std::vector<std::int8_t>(5)).has_value());

  // vad_output on a zero input is sigmoid(bias / 256).
  float p = -1;
  const std::vector<float> zeros(24, 0.0f);
  m.vad_output.compute(std::span(&p, 1), zeros);
  // The expected value reads the bias byte straight from the blob, so this checks the layer's
  // offset as well as the zero-input formula.
  EXPECT_FLOAT_EQ(p, sigmoid_approx(static_cast<float>(w[87478]) / 256.0f));
}

TEST(RnnState, OwnedCopyMatchesBorrowed) {
  const auto w = builtin_weights();
  // Each RnnState keeps its own recurrent state. Feeding both the same frames must therefore give
  // bit-identical outputs when the copy matches the original.
  RnnState borrowed(RnnModel::builtin());
  RnnState owned(*RnnModel::owned(std::vector<std::int8_t>(w.begin(), w.end())));
  EXPECT_NE(owned.model().input_dense.bias.data(), w.data());
  std::vector<float> features(42);
  for (int frame = 0; frame < 20; ++frame) {
    for (std::size_t i = 0; i < features.size(); ++i)
      features[i] = std::sin(0.37f * static_cast<float>(i * (frame + 1)));
    float a = -1, b = -2;
    borrowed.compute_vad(std::span(&a, 1), features);
    owned.compute_vad(std::span(&b, 1), features);
    EXPECT_EQ(a, b);
    EXPECT_GE(a, 0.0f);
    EXPECT_LE(a, 1.0f);
  }
}

}  // namespace
}  // namespace rnn_vad::rnn
