/*
 * Tests the effect chain: effect id drawing, effect type names, insertion, moves, removal and
 * lookups by index or id with their exact error texts, processing a block through the effects, and
 * reconfiguration during processing. Affine, Delay and Throwing are small custom effects that make
 * chain order, held-back blocks and faults visible. `named` wraps a pass-through Affine whose dump
 * carries only a name, and `order` reads those names back from the pipeline's dump, so most tests
 * check the chain by its dump. Each test builds its own pipeline with Pipeline::create, and the
 * threaded test shares one between the editor and the processing loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <stdexcept>
#include <thread>
#include <zef/audio/pipeline.hpp>

namespace zef::audio::pipeline {
namespace {

using block::Block;
using effect::CustomEffect;
using effect::Effect;
using effect::EffectId;
using effect::EffectType;
using effect::Slot;
namespace json = ruvo_common::json;

// Adds `offset` to every sample, then multiplies by `gain`; dumps its name.
class Affine : public CustomEffect {
 public:
  Affine(std::string name, float offset, float gain)
      : name_(std::move(name)), offset_(offset), gain_(gain) {}
  // An empty slot passes through untouched. The offset is added before the gain, so two Affines
  // give different results in each order, which is what makes chain order testable.
  void process(Slot& slot) override {
    if (!slot) return;
    for (float& v : slot->samples()) v = (v + offset_) * gain_;
  }
  json::Value dump() const override { return json::Object{{"name", name_}}; }

 private:
  std::string name_;
  float offset_, gain_;
};

// Holds `depth` blocks back, releasing the oldest once more arrive or when called empty.
class Delay : public CustomEffect {
 public:
  explicit Delay(std::size_t depth) : depth_(depth) {}
  // Trace with depth 2: blocks 0 and 10 are queued and the slot is left empty; block 20 makes the
  // queue size 3 > 2, so 0 is released. Reset before the check means later effects see an empty
  // slot whenever nothing is released.
  void process(Slot& slot) override {
    const bool draining = !slot.has_value();
    if (slot) queue_.push_back(std::move(*slot));
    slot.reset();
    if (queue_.size() > depth_ || (draining && !queue_.empty())) {
      slot = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  json::Value dump() const override { return json::Object{{"buffer_size", queue_.size()}}; }

 private:
  std::size_t depth_;
  std::deque<Block> queue_;
};

class Throwing : public CustomEffect {
 public:
  void process(Slot&) override { throw std::logic_error("effect fault"); }
  json::Value dump() const override { return nullptr; }
};

// Offset 0 and gain 1 leave samples unchanged, so only the dumped name matters.
Effect named(const std::string& name) { return Effect(std::make_unique<Affine>(name, 0.0f, 1.0f)); }

std::vector<std::string> order(const Pipeline& p) {
  std::vector<std::string> names;
  const json::Value dump = p.dump();
  // Takes the first member of each effect's dumped object as its name; for Affine that member is
  // "name".
  for (const auto& e : dump.as_array()) names.push_back(e.as_object().at(0).second.as_string());
  return names;
}

TEST(EffectId, DrawSkipsZeroAndStaysBelow2To31) {
  // state' = state × m + increment (mod 2^31); pick the state whose successor is 0.
  constexpr std::uint32_t m = 20501397, inc = 12345;
  // The state before 0 is −inc × m⁻¹ mod 2^31. Unsigned 32-bit arithmetic wraps modulo 2^32, and
  // the mask then reduces the result to 31 bits.
  std::uint32_t inv = 1;  // m^-1 mod 2^31 by Newton's iteration
  // m is odd, so 1 is its inverse to 1 bit. Each round doubles the correct low bits (1, 2, 4, 8,
  // 16, 32), so five rounds cover all 31 bits.
  for (int i = 0; i < 5; ++i) inv *= 2 - m * inv;
  const std::uint32_t state = static_cast<std::uint32_t>((0u - inc) * inv) & 0x7FFFFFFFu;
  auto gen = ruvo_common::congruent_generators::MCG31::from_parts(inc, state);
  auto probe = gen;
  // A copy is probed so that `gen` itself still sits just before the 0 output.
  ASSERT_EQ(probe.next().value(), 0u);
  const EffectId id = EffectId::draw(gen);
  EXPECT_EQ(id.value, inc);  // the value after 0 is 0 × m + increment
  // The generator-free path must also keep ids nonzero and under 2^31.
  for (int i = 0; i < 10000; ++i) {
    const EffectId g = EffectId::generate();
    ASSERT_NE(g.value, 0u);
    ASSERT_LT(g.value, 0x80000000u);
  }
}

TEST(EffectType, NamesAndNumbers) {
  EXPECT_EQ(fmt::format("{}", EffectType::Vad), "Vad");
  EXPECT_EQ(fmt::format("{}", EffectType::Apm), "Apm");
  EXPECT_EQ(fmt::format("{}", EffectType::Vi), "Vi");
  EXPECT_EQ(fmt::format("{}", EffectType::Custom), "Custom");
  EXPECT_EQ(static_cast<int>(EffectType::Custom), 3);
  EXPECT_EQ(named("x").type(), EffectType::Custom);
}

// Insertion at index len() appends. Any larger index fails, and the message names the current
// length as the maximum, e.g. 4 here.
TEST(Pipeline, InsertAtTheCountAppendsAndBeyondFails) {
  auto p = Pipeline::create();
  auto x = p->insert(0, named("X"));
  auto z = p->insert(1, named("Z"));
  auto y = p->insert(1, named("Y"));
  ASSERT_TRUE(x && y && z);
  EXPECT_EQ(order(*p), (std::vector<std::string>{"X", "Y", "Z"}));
  auto w = p->insert(0, named("W"));
  ASSERT_TRUE(w);
  EXPECT_EQ(order(*p), (std::vector<std::string>{"W", "X", "Y", "Z"}));
  auto bad = p->insert(5, named("V"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), PipelineErrorKind::IndexOutOfBounds);
  EXPECT_EQ(bad.error().text(), "index 5 out of bounds for index (max: 4)");
  EXPECT_EQ(p->len(), 4u);

  auto two = Pipeline::create();
  two->insert(0, named("A")).value();
  two->insert(1, named("B")).value();
  EXPECT_EQ(two->insert(3, named("C")).error().text(), "index 3 out of bounds for index (max: 2)");
  EXPECT_NE(*x, *y);
  // Ids stay with their effects while indices shift: X moved from 0 to 1 when W went in front.
  EXPECT_EQ(p->get_index(*x).value(), 1u);
}

// new_index counts positions in the list before the moved effect is taken out. The effect lands
// before whatever stood there, so X (at 0) to 2 gives Y X Z, X to 3 appends, and X to 0 or 1 and Y
// to 2 change nothing.
TEST(Pipeline, MoveTakesPositionsBeforeTheMove) {
  const struct {
    const char* which;
    std::uint64_t new_index;
    std::vector<std::string> result;
  } cases[] = {
      {"X", 2, {"Y", "X", "Z"}}, {"X", 3, {"Y", "Z", "X"}}, {"Z", 0, {"Z", "X", "Y"}},
      {"X", 1, {"X", "Y", "Z"}}, {"X", 0, {"X", "Y", "Z"}}, {"Y", 2, {"X", "Y", "Z"}},
  };
  for (const auto& c : cases) {
    auto p = Pipeline::create();
    std::map<std::string, EffectId> ids;
    for (const char* n : {"X", "Y", "Z"}) ids[n] = p->insert(p->len(), named(n)).value();
    ASSERT_TRUE(p->move(ids[c.which], c.new_index).has_value());
    EXPECT_EQ(order(*p), c.result) << c.which << " to " << c.new_index;
    // get_index and get_id must agree after every move.
    EXPECT_EQ(p->get_id(p->get_index(ids[c.which]).value()).value(), ids[c.which]);
  }
  auto p = Pipeline::create();
  const EffectId x = p->insert(0, named("X")).value();
  p->insert(1, named("Y")).value();
  p->insert(2, named("Z")).value();
  // For move the maximum is len() (3), one past the last index, because moving to len() appends.
  EXPECT_EQ(p->move(x, 4).error().text(), "index 4 out of bounds for new_index (max: 3)");
  // The index check comes before the search.
  EXPECT_EQ(p->move(EffectId{123}, 4).error().text(),
            "index 4 out of bounds for new_index (max: 3)");
  EXPECT_EQ(p->move(EffectId{123}, 1).error().text(), "effect with id 123 not found");
  EXPECT_EQ(order(*p), (std::vector<std::string>{"X", "Y", "Z"}));
}

TEST(Pipeline, LookupsAndRemovalReportMissingEffects) {
  auto p = Pipeline::create();
  const EffectId a = p->insert(0, named("A")).value();
  const EffectId b = p->insert(1, named("B")).value();
  // For get_id the maximum is also len() (2), although index 2 itself already fails.
  EXPECT_EQ(p->get_id(2).error().text(), "index 2 out of bounds for index (max: 2)");
  EXPECT_EQ(p->get_id(UINT64_MAX).error().text(),
            "index 18446744073709551615 out of bounds for index (max: 2)");
  ASSERT_TRUE(p->remove(a).has_value());
  EXPECT_EQ(p->get_index(a).error().text(), fmt::format("effect with id {} not found", a.value));
  EXPECT_EQ(p->remove(a).error().kind(), PipelineErrorKind::EffectNotFound);
  EXPECT_EQ(p->get_index(b).value(), 0u);
  EXPECT_EQ(p->get_id(0).value(), b);
  EXPECT_EQ(p->len(), 1u);
}

TEST(Pipeline, ProcessRunsEffectsInOrderOnOneSlot) {
  auto p = Pipeline::create();
  Block in;
  in.samples()[0] = 1.0f;
  // With no effects, the block comes back unchanged: the outer expected holds success and the
  // inner optional holds the block.
  auto empty = p->process(std::move(in));
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ((*empty)->samples()[0], 1.0f);

  p->insert(0, Effect(std::make_unique<Affine>("add", 1.0f, 1.0f))).value();
  p->insert(1, Effect(std::make_unique<Affine>("double", 0.0f, 2.0f))).value();
  auto out = p->process(std::move(**empty));
  EXPECT_EQ((*out)->samples()[0], 4.0f);  // (1 + 1) × 2, not 1 × 2 + 1
  // Sample 1 was never set and comes out as 2, i.e. (0 + 1) × 2.
  EXPECT_EQ((*out)->samples()[1], 2.0f);
}

// Inputs 0, 10, 20, 30 and 40 through a depth-2 delay: 0, 10 and 20 are released on the third to
// fifth calls, and the add makes them 1, 11 and 21. The queue still holds 30 and 40.
TEST(Pipeline, EffectsMayHoldBlocksBackAndLaterEffectsSeeTheEmptySlot) {
  auto p = Pipeline::create();
  p->insert(0, Effect(std::make_unique<Delay>(2))).value();
  p->insert(1, Effect(std::make_unique<Affine>("add", 1.0f, 1.0f))).value();
  std::vector<float> released;
  for (int i = 0; i < 5; ++i) {
    Block b;
    b.samples()[0] = static_cast<float>(i * 10);
    auto out = p->process(std::move(b)).value();
    if (out) released.push_back(out->samples()[0]);
  }
  EXPECT_EQ(released, (std::vector<float>{1.0f, 11.0f, 21.0f}));
  // An empty slot goes through too; the delay fills it from its queue.
  auto drained = p->process(std::nullopt).value();
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(drained->samples()[0], 31.0f);
  const json::Value dump = p->dump();
  EXPECT_EQ(dump.as_array().at(0), json::Value(json::Object{{"buffer_size", 1}}));
}

TEST(Pipeline, DumpOfAnEmptyChainIsAnEmptyArray) {
  EXPECT_EQ(Pipeline::create()->dump(), json::Value(json::Array{}));
}

TEST(Pipeline, FaultDuringProcessingPoisonsTheChainForGood) {
  auto p = Pipeline::create();
  const EffectId id = p->insert(0, Effect(std::make_unique<Throwing>())).value();
  // The first fault propagates as the effect's own exception rather than as an error value.
  EXPECT_THROW((void)p->process(Block()), std::logic_error);
  // After that, len() reports 0, and every other call returns LockPoisoned.
  EXPECT_EQ(p->len(), 0u);
  EXPECT_EQ(p->process(Block()).error().text(), "lock poisoned");
  EXPECT_EQ(p->insert(0, named("A")).error().kind(), PipelineErrorKind::LockPoisoned);
  EXPECT_EQ(p->remove(id).error().kind(), PipelineErrorKind::LockPoisoned);
  EXPECT_EQ(p->move(id, 0).error().kind(), PipelineErrorKind::LockPoisoned);
  EXPECT_EQ(p->get_id(0).error().kind(), PipelineErrorKind::LockPoisoned);
  EXPECT_EQ(p->get_index(id).error().kind(), PipelineErrorKind::LockPoisoned);
  auto updated =
      p->update_effect(id, [](Effect&) -> std::expected<int, PipelineError> { return 1; });
  EXPECT_EQ(updated.error().kind(), PipelineErrorKind::LockPoisoned);
}

TEST(Pipeline, UpdateEffectRunsTheActionOnTheNamedEffect) {
  auto p = Pipeline::create();
  p->insert(0, named("A")).value();
  const EffectId b = p->insert(1, named("B")).value();
  // update_effect returns whatever the action returns, here the effect's type.
  auto type = p->update_effect(
      b, [](Effect& e) -> std::expected<EffectType, PipelineError> { return e.type(); });
  EXPECT_EQ(type.value(), EffectType::Custom);
  auto missing =
      p->update_effect(EffectId{7}, [](Effect&) -> std::expected<int, PipelineError> { return 0; });
  EXPECT_EQ(missing.error().text(), "effect with id 7 not found");
}

// Reconfiguration from other threads lands between blocks: every block sees a whole chain.
TEST(Pipeline, ChangesFromAnotherThreadNeverSplitABlock) {
  // The editor only ever adds +1 effects and removes them again, so a zero block can come out only
  // as 0, 1 or 2. Any other value would mean a block saw a chain that was half edited.
  auto p = Pipeline::create();
  std::atomic<bool> stop = false;
  std::thread editor([&] {
    while (!stop) {
      auto a = p->insert(0, Effect(std::make_unique<Affine>("a", 1.0f, 1.0f))).value();
      auto b = p->insert(1, Effect(std::make_unique<Affine>("b", 1.0f, 1.0f))).value();
      (void)p->move(b, 0);
      (void)p->remove(a);
      (void)p->remove(b);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    auto out = p->process(Block()).value();
    const float v = out->samples()[0];
    ASSERT_TRUE(v == 0.0f || v == 1.0f || v == 2.0f) << v;
  }
  // stop is atomic so that the editor thread sees it, and join waits for the editor's current
  // round to end before p is destroyed.
  stop = true;
  editor.join();
}

}  // namespace
}  // namespace zef::audio::pipeline
