/*
 * Compiles the three built-in networks with the NNEF reader, optimiser and planner, then feeds
 * each one a recorded signal hop by hop through a RunState. Every output is compared with results
 * the converter stored for the same hops. The reference data is an index, reference.txt, naming
 * one raw float file per tensor. A second test shows that copying a RunState copies its memory.
 * The graph-text tests check the error texts for a syntax fault and for an operation the planner
 * does not know.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deep_filter/nnef/plan.hpp>
#include <deep_filter/params.hpp>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace deep_filter::nnef {
namespace {

// The original networks' results over a short signal, written hop by hop by the converter.
struct Reference {
  // The number of hops stored for every tensor, read from the index header.
  std::size_t hops = 0;
  struct Entry {
    // The number of floats per hop. Hop t occupies [t * per_hop, (t + 1) * per_hop).
    std::size_t per_hop = 0;
    std::vector<float> data;
  };
  std::map<std::string, Entry> tensors;  // "enc.in.feat_erb" -> ...

  // The index holds one header word and the hop count, then lines of network, kind (in or out),
  // tensor name, floats per hop and data file. Each data file is read as raw native-endian floats.
  static Reference load() {
    Reference r;
    const std::string dir = DF_REFERENCE_DIR;
    std::ifstream index(dir + "/reference.txt");
    std::string word;
    index >> word >> r.hops;
    std::string net, kind, name, file;
    std::size_t per_hop = 0;
    while (index >> net >> kind >> name >> per_hop >> file) {
      std::ifstream f(dir + "/" + file, std::ios::binary);
      // The vector is zero-filled before the read, so any floats the file does not supply stay at
      // 0.
      Entry e{per_hop, std::vector<float>(per_hop * r.hops)};
      f.read(reinterpret_cast<char*>(e.data.data()),
             static_cast<std::streamsize>(e.data.size() * sizeof(float)));
      r.tensors[net + "." + kind + "." + name] = std::move(e);
    }
    return r;
  }
  // A missing key throws from `at`, which fails the test instead of reading a wrong tensor.
  std::span<const float> hop(const std::string& key, std::size_t t) const {
    const Entry& e = tensors.at(key);
    return std::span<const float>(e.data).subspan(t * e.per_hop, e.per_hop);
  }
};

// Any reader or planner error text is reported through EXPECT. Every test that uses the result
// then asserts it before going on.
std::shared_ptr<const Plan> compile(const std::vector<std::byte>& opl) {
  auto model = read_model(opl);
  EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().text());
  auto plan = Plan::compile(optimize(std::move(*model)));
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().text());
  return *plan;
}

// Our streaming engine, fed one hop at a time, against the original networks run over the
// whole signal at once.
TEST(StreamingEngine, MatchesOriginalNetworksHopByHop) {
  const Reference ref = Reference::load();
  ASSERT_GT(ref.hops, 10u);
  DfParams params = DfParams::builtin();
  const std::pair<const char*, const std::vector<std::byte>*> nets[] = {
      {"enc", &params.enc}, {"erb_dec", &params.erb_dec}, {"df_dec", &params.df_dec}};
  for (const auto& [name, bytes] : nets) {
    auto plan = compile(*bytes);
    ASSERT_TRUE(plan);
    // One RunState holds the stream's memory across hops. It is created once per network, so every
    // hop sees the history of the hops before it.
    RunState state(plan);
    double worst = 0;
    std::string worst_at;
    for (std::size_t t = 0; t < ref.hops; ++t) {
      for (std::size_t i = 0; i < plan->inputs().size(); ++i) {
        // Input tensors are matched to reference entries by the plan's own names, in plan order.
        auto src = ref.hop(std::string(name) + ".in." + plan->inputs()[i].name, t);
        auto dst = state.input(i);
        ASSERT_EQ(src.size(), dst.size()) << plan->inputs()[i].name;
        std::copy(src.begin(), src.end(), dst.begin());
      }
      state.run();
      for (std::size_t o = 0; o < plan->outputs().size(); ++o) {
        auto want = ref.hop(std::string(name) + ".out." + plan->outputs()[o].name, t);
        auto got = state.output(o);
        ASSERT_EQ(want.size(), got.size()) << plan->outputs()[o].name;
        for (std::size_t k = 0; k < got.size(); ++k) {
          const double d = std::abs(static_cast<double>(got[k]) - want[k]);
          // This is written as !(d <= worst) so that a NaN difference is also recorded as the
          // worst case. That NaN then makes the final EXPECT_LT fail.
          if (!(d <= worst)) {
            worst = d;
            worst_at = fmt::format("{} hop {} element {}", plan->outputs()[o].name, t, k);
          }
        }
      }
    }
    // The largest difference is printed even when the test passes, so that drift is visible before
    // it reaches the 1e-4 limit.
    std::printf("[ %s ] largest absolute difference over %zu hops: %.3g (%s)\n", name, ref.hops,
                worst, worst_at.c_str());
    EXPECT_LT(worst, 1e-4) << name << " at " << worst_at;
  }
}

// A clone continues exactly like the original; a fresh state starts over.
TEST(StreamingEngine, ClonesRunIndependently) {
  const Reference ref = Reference::load();
  DfParams params = DfParams::builtin();
  auto plan = compile(params.erb_dec);
  ASSERT_TRUE(plan);
  // `a` takes hops 0 to 4. The copy `b` made afterwards must give the same output as `a` for hop
  // 5.
  RunState a(plan);
  auto feed = [&](RunState& s, std::size_t t) {
    for (std::size_t i = 0; i < plan->inputs().size(); ++i) {
      auto src = ref.hop("erb_dec.in." + plan->inputs()[i].name, t);
      std::copy(src.begin(), src.end(), s.input(i).begin());
    }
    s.run();
    auto out = s.output(0);
    return std::vector<float>(out.begin(), out.end());
  };
  for (std::size_t t = 0; t < 5; ++t) feed(a, t);
  RunState b = a;
  EXPECT_EQ(feed(a, 5), feed(b, 5));
  // `fresh` and `c` start from the same empty memory, so the same hop gives equal outputs. Then
  // `fresh` has seen one hop where `a` has seen six, so their outputs for hop 1 differ.
  RunState fresh(plan);
  RunState c(plan);
  EXPECT_EQ(feed(fresh, 0), feed(c, 0));
  EXPECT_NE(feed(fresh, 1), feed(a, 1));  // a has six hops of memory
}

TEST(GraphText, ErrorsNameTheLine) {
  const char* bad =
      "version 1.0;\ngraph g( x ) -> ( y )\n{\n  x = external(shape = [1]);\n"
      "  y = relu(x) \n}\n";
  auto g = parse_graph(bad);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().text(), "graph text, line 6: expected ';'");
}

// softmax is valid graph text, so parsing succeeds. The refusal comes from Plan::compile, and its
// text names the network, the output and the operation.
TEST(GraphText, UnknownOperationIsRefusedByThePlan) {
  Model m;
  auto g = parse_graph(
      "version 1.0;\ngraph g( x ) -> ( y )\n{\n  x = external<scalar>(shape = [1, 4]);\n"
      "  y = softmax(x);\n}\n");
  ASSERT_TRUE(g.has_value()) << g.error().text();
  m.graph = *g;
  auto plan = Plan::compile(m);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().text(),
            "network 'g', operation 'y' (softmax): unknown operation 'softmax'");
}

}  // namespace
}  // namespace deep_filter::nnef
