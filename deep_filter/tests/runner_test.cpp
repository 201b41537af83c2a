/*
 * Runs DfRunner on the built-in model archive, from building it to processing audio. The tests
 * check the construction errors and their order, the attenuation-limit rules and their log lines,
 * pass-through at a 0 dB limit, reset and copying, the silence gate, clipping of huge input and
 * the clipping warning. The loaded archive is shared as a function-local static. Each runner is
 * built fresh from it with the given run parameters. LogCapture swaps in a log forwarder for one
 * test's lifetime and counts matching lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deep_filter/log.hpp>
#include <deep_filter/runner.hpp>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>

namespace deep_filter {
namespace {

// Captures the library's log lines for one test.
class LogCapture {
 public:
  // Clears lines left by earlier captures, then installs a forwarder whose filter accepts every
  // level and whose sink appends under the mutex. The storage is static, so only one capture at a
  // time gives meaningful counts.
  LogCapture() {
    lines().clear();
    log::set_forwarder({[](log::Level) { return true; },
                        [](log::Level level, std::string_view, std::string_view message) {
                          std::lock_guard lock(mutex());
                          lines().emplace_back(level, std::string(message));
                        }});
  }
  // Passing a pair of nulls removes the forwarder, so later tests do not write into this storage.
  ~LogCapture() { log::set_forwarder({nullptr, nullptr}); }
  // Counts substring matches, so a needle can be a prefix of a longer message.
  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mutex());
    std::size_t n = 0;
    for (const auto& [level, text] : lines())
      if (text.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<log::Level, std::string>>& lines() {
    static std::vector<std::pair<log::Level, std::string>> l;
    return l;
  }
};

// The built-in archive's networks, shared by the tests (loading takes a moment).
const DfParams& builtin() {
  static const DfParams p = DfParams::builtin();
  return p;
}

// Appends an [opl] section with one channel and reduce_mask 2. The construction checks edit these
// lines with regular expressions to trigger each error.
std::string model_config() {
  std::ifstream f(std::string(DF_MODEL_DIR) + "/config.ini");
  std::stringstream s;
  s << f.rdbuf();
  return s.str() + "\n[opl]\nn_ch = 1\nreduce_mask = 2\nengine_version = test\n";
}

DfParams with_config(const std::string& text) {
  DfParams p = builtin();
  auto ini = Ini::parse(text);
  EXPECT_TRUE(ini.has_value());
  p.config = *ini;
  return p;
}

// The 100 dB default gives no limit (see the table below), so the model's output is used
// unchanged.
DfRunner make_runner(float atten_lim_db = 100.0f) {
  DfRunParams run;
  run.atten_lim_db = atten_lim_db;
  auto r = DfRunner::create(builtin(), run);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return std::move(*r);
}

// A 220 Hz sine at amplitude 0.2 plus Gaussian noise with a standard deviation of 0.02, sampled at
// 48 kHz. A fixed seed makes each call repeatable.
std::vector<float> noisy_tone(std::size_t hops, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> x(hops * 480);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = 0.2f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 48000.0f) +
           noise(rng);
  return x;
}

TEST(DfRunner, BuiltinArchiveSettings) {
  const DfParams& p = builtin();
  EXPECT_TRUE(p.is_opl);
  EXPECT_NE(p.config.section("opl"), nullptr);
  EXPECT_NE(p.config.section("train"), nullptr);
  DfRunner r = make_runner();
  EXPECT_EQ(r.lookahead, 2u);
  EXPECT_FLOAT_EQ(r.norm_alpha, 0.99f);
  EXPECT_EQ(r.freq_bins, 481u);
  EXPECT_EQ(r.hop_size, 480u);
  EXPECT_EQ(r.enhanced_history_len(), 7u);
  EXPECT_EQ(r.noisy_history_len(), 5u);
  EXPECT_EQ(r.channel_states_len(), 1u);
  EXPECT_FALSE(r.atten_lim.has_value());
  EXPECT_FALSE(r.post_filter_enabled);
}

TEST(DfRunner, NormAlpha) {
  // A 480-sample hop at 48 kHz is 100 hops per second. A 1 s time constant gives 0.99 and 0.1 s
  // gives 0.905.
  EXPECT_FLOAT_EQ(calc_norm_alpha(48000, 480, 1.0f), 0.99f);
  EXPECT_FLOAT_EQ(calc_norm_alpha(48000, 480, 0.1f), 0.905f);
  // A time constant so long that the factor rounds to 1 still gives a value below 1.
  EXPECT_LT(calc_norm_alpha(48000, 480, 1e9f), 1.0f);
}

// The checks of construction, in their order, with their texts.
TEST(DfRunner, ConstructionChecks) {
  // The cases run in the order of the runner's own checks, and each case breaks only the step it
  // names. The expected texts are compared as prefixes.
  const std::string cfg = model_config();
  auto sub = [&](const std::string& pattern, const std::string& by) {
    return std::regex_replace(cfg, std::regex(pattern), by);
  };
  struct Case {
    const char* what;
    DfParams params;
    DfRunParams run;
    std::string text;  // expected error text (prefix)
  };
  DfRunParams one;
  DfRunParams two;
  two.n_ch = 2;
  DfRunParams two_none = two;
  two_none.reduce_mask = ReduceMask::NONE;
  DfParams onnx = with_config(cfg);
  onnx.is_opl = false;
  DfParams broken_enc = with_config(cfg);
  broken_enc.enc = std::vector<std::byte>(100, std::byte{7});
  std::vector<Case> cases = {
      {"no [df]", with_config(sub("\\[df\\]", "[dfx]")), one, "config.ini has no [df] section"},
      {"onnx", onnx, one, "This build only loads pre-compiled OPL model archives;"},
      {"no [opl]", with_config(sub("\\[opl\\]", "[other]")), one,
       "OPL model archive has no [opl] section in config.ini;"},
      {"n_ch text", with_config(sub("n_ch = 1", "n_ch = one")), one,
       "invalid digit found in string"},
      {"reduce_mask 3", with_config(sub("reduce_mask = 2", "reduce_mask = 3")), one,
       "Invalid reduce_mask in [opl] section"},
      {"channels", with_config(cfg), two,
       "This OPL archive was pre-compiled for 1 channel(s), but 2 were requested."},
      {"mask", with_config(sub("n_ch = 1", "n_ch = 2")), two_none,
       "This OPL archive was pre-compiled with reduce_mask MEAN, but NONE was requested."},
      {"network", broken_enc, one, "Could not load pre-compiled model 'enc'"},
      {"sr", with_config(sub("sr = 48000", "sr = 48k")), one, "invalid digit found in string"},
      {"dfn2", with_config(sub("model = deepfilternet3", "model = deepfilternet2")), one,
       "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
      {"other model", with_config(sub("model = deepfilternet3", "model = rnnoise")), one,
       "Unsupported model type rnnoise"},
  };
  for (auto& c : cases) {
    // Each case's params are moved into create, because every case is used only once.
    auto r = DfRunner::create(std::move(c.params), c.run);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text().substr(0, c.text.size()), c.text) << c.what;
  }
  // The mask check applies only to more than one channel.
  DfRunParams one_none;
  // Same config and one channel, but NONE instead of MEAN. Construction must succeed.
  one_none.reduce_mask = ReduceMask::NONE;
  EXPECT_TRUE(DfRunner::create(with_config(cfg), one_none).has_value());
}

TEST(DfRunner, AttenuationLimitRules) {
  LogCapture logs;
  // A -6 dB setting is stored as the gain 10^(-6/20) ≈ 0.501. It is logged as 6 dB.
  DfRunner r = make_runner(-6.0f);
  ASSERT_TRUE(r.atten_lim.has_value());
  EXPECT_NEAR(*r.atten_lim, 0.501f, 1e-3);
  EXPECT_EQ(logs.count("Running with an attenuation limit of 6 dB"), 1u);
  const struct {
    float db;
    std::optional<float> lim;
  } table[] = {{100.0f, std::nullopt},  {150.0f, std::nullopt}, {30.0f, 0.0316f},
               {0.005f, 1.0f},          {-0.0f, 1.0f},          {NAN, std::nullopt},
               {INFINITY, std::nullopt}};
  for (const auto& t : table) {
    r.set_atten_lim(t.db);
    ASSERT_EQ(r.atten_lim.has_value(), t.lim.has_value()) << t.db;
    if (t.lim) {
      EXPECT_NEAR(*r.atten_lim, *t.lim, 1e-4) << t.db;
    }
  }
  // The counts cover the constructor and all seven table calls.
  EXPECT_EQ(logs.count("Attenuation limit too strong. No noise reduction will be performed"), 2u);
  EXPECT_EQ(logs.count("Setting attenuation limit to 30.0 dB"), 1u);
}

TEST(DfRunner, FullLimitPassesInputThrough) {
  // A 0 dB limit gives a gain floor of 1. Each hop's output must equal that same hop's input bit
  // for bit, with a reported SNR of 35.
  DfRunner r = make_runner(0.0f);
  const auto x = noisy_tone(3, 1);
  std::vector<float> y(480);
  for (std::size_t h = 0; h < 3; ++h) {
    auto lsnr = r.process(std::span(x).subspan(h * 480, 480), y);
    ASSERT_TRUE(lsnr.has_value());
    EXPECT_EQ(*lsnr, 35.0f);
    EXPECT_TRUE(std::equal(y.begin(), y.end(), x.begin() + static_cast<std::ptrdiff_t>(h * 480)));
  }
}

TEST(DfRunner, ResetReturnsToTheInitialOutput) {
  DfRunner r = make_runner();
  const auto x = noisy_tone(12, 2);
  auto run = [&](DfRunner& runner) {
    std::vector<float> out(x.size());
    std::vector<float> lsnr;
    for (std::size_t h = 0; h < 12; ++h) {
      auto l =
          runner.process(std::span(x).subspan(h * 480, 480), std::span(out).subspan(h * 480, 480));
      EXPECT_TRUE(l.has_value());
      lsnr.push_back(*l);
    }
    return std::make_pair(out, lsnr);
  };
  const auto first = run(r);
  // The copy keeps the twelve hops of history. After reset, `r` must reproduce the first run
  // exactly, while the copy must not.
  DfRunner clone = r;  // continues from twelve hops of history
  ASSERT_TRUE(r.reset().has_value());
  const auto again = run(r);
  EXPECT_EQ(first.first, again.first);
  EXPECT_EQ(first.second, again.second);
  const auto continued = run(clone);
  EXPECT_NE(continued.first, first.first);
  // Something came out: the tone passes.
  double energy = 0;
  // Starting at hop 4 skips the start-up hops. Eight hops of a 0.2-amplitude tone carry about 3840
  // × 0.02 ≈ 77 units of energy, so a threshold of 1 leaves a wide margin.
  for (std::size_t i = 480 * 4; i < x.size(); ++i) energy += first.first[i] * first.first[i];
  EXPECT_GT(energy, 1.0);
}

// Digital silence stays silent; the model still runs on it, and the gains it applies restart
// the silent-hop count.
TEST(DfRunner, SilenceStaysSilent) {
  DfRunner r = make_runner();
  // `y` is preset to 1, so any output sample left unwritten would show.
  std::vector<float> silence(480, 0.0f), y(480, 1.0f);
  for (int h = 0; h < 8; ++h) {
    auto l = r.process(silence, y);
    ASSERT_TRUE(l.has_value());
    EXPECT_NE(*l, -15.0f) << h;
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](float v) { return v == 0.0f; })) << h;
  }
  EXPECT_EQ(r.silent_hops, 0u);
}

// When nothing resets the count (here: the pass-through limit), the sixth quiet hop in a row
// returns zeros and -15 without running anything; a louder hop restarts the count.
TEST(DfRunner, SilenceGateAfterFiveQuietHops) {
  DfRunner r = make_runner(0.0f);
  // At amplitude 1e-4 the hops count as quiet. With pass-through, no model gains reset the count.
  std::vector<float> quiet(480, 1e-4f), y(480, 1.0f);
  for (int h = 0; h < 5; ++h) {
    auto l = r.process(quiet, y);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(*l, 35.0f) << h;
  }
  auto l = r.process(quiet, y);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(*l, -15.0f);
  EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(r.silent_hops, 6u);
  const auto x = noisy_tone(1, 3);
  // value_or(0) turns an error into a mismatch instead of a crash.
  ASSERT_EQ(r.process(x, y).value_or(0.0f), 35.0f);
  EXPECT_EQ(r.silent_hops, 0u);
}

// Huge samples are analysed as if clipped at the input limit, so a burst of them leaves every
// normalisation and network state where a burst of clipped audio would: the two runs agree
// sample for sample, and nothing that is not a number ever comes out.
TEST(DfRunner, HugeSamplesAreAnalysedClipped) {
  const auto x = noisy_tone(60, 5);
  // The burst covers hops 20 to 24, samples 9600 to 11999. The other 55 hops are identical in both
  // signals.
  constexpr std::size_t kBurstFrom = 20 * 480, kBurstTo = 25 * 480;
  for (const float amplitude : {4.0f, 1e6f, 1e30f, 3e38f, INFINITY}) {
    std::vector<float> huge(x), clipped(x);
    for (std::size_t i = kBurstFrom; i < kBurstTo; ++i) {
      const float s = std::sin(0.057f * static_cast<float>(i));
      huge[i] = s * amplitude;
      // The clipped twin holds what the runner should see once it has limited the input itself.
      clipped[i] = std::clamp(huge[i], -DfRunner::kInputLimit, DfRunner::kInputLimit);
    }
    auto run = [](const std::vector<float>& in) {
      // Each run uses a fresh runner, so the two outputs differ only by their input.
      DfRunner r = make_runner();
      std::vector<float> out(in.size());
      for (std::size_t h = 0; h < in.size() / 480; ++h)
        EXPECT_TRUE(
            r.process(std::span(in).subspan(h * 480, 480), std::span(out).subspan(h * 480, 480))
                .has_value());
      return out;
    };
    const auto out = run(huge);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }))
        << amplitude;
    EXPECT_EQ(out, run(clipped)) << amplitude;
  }
}

TEST(DfRunner, ClippingWarning) {
  LogCapture logs;
  DfRunner r = make_runner();
  std::vector<float> x = noisy_tone(1, 4), y(480);
  // 0.9999 stays below the warning threshold. -1.0 triggers exactly one warning, reporting the
  // magnitude to three decimals. The rest of the tone peaks near 0.2.
  x[10] = 0.9999f;
  ASSERT_TRUE(r.process(x, y).has_value());
  EXPECT_EQ(logs.count("Possible clipping detected"), 0u);
  x[10] = -1.0f;
  ASSERT_TRUE(r.process(x, y).has_value());
  EXPECT_EQ(logs.count("Possible clipping detected (1.000)."), 1u);
}

}  // namespace
}  // namespace deep_filter
