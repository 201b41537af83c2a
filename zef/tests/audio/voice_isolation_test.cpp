/*
 * Tests the voice isolation effect on speech from espeak-ng mixed with sox pink noise, both cached
 * once per process as 48 kHz mono floats. `run_effect` feeds mono through the effect as stereo
 * blocks with equal channels. Its output is shifted by `kDelay` before it is compared with the
 * clean speech, using scale-invariant SDR, power and the noise left in pauses. Other tests cover
 * silence, level preservation, recovery from non-finite and huge samples, sharing of the loaded
 * model, and the effect's enabled and failed states inside a pipeline.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ruvo_common/json/write.hpp>
#include <ruvo_common/log.hpp>
#include <zef/audio/pipeline.hpp>
#include <zef/audio/voice_isolation.hpp>

namespace zef::audio::voice_isolation {

// Befriended test helper that sets the private failure flag, so tests can put the effect into its
// failed state on demand.
class VoiceIsolationTestPeer {
 public:
  static void fail(VoiceIsolationProcessor& p) { p.failed_ = true; }
};

namespace {

namespace fs = std::filesystem;
using block::Block;

// Runs a shell command that writes 48 kHz mono float samples to a file; reads them back.
std::vector<float> sox_samples(const std::string& make_file_cmd, const fs::path& file) {
  // A failing command returns an empty vector; the tests detect this by checking the speech
  // length.
  if (std::system(make_file_cmd.c_str()) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reads the raw bytes as native floats; a trailing partial sample of fewer than 4 bytes is
  // dropped.
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

struct Signals {
  std::vector<float> speech;  // espeak-ng, resampled to 48 kHz by sox
  std::vector<float> noise;   // sox pink noise, same length
};

const Signals& signals() {
  // Built on first use and kept for the process, so every test sees identical signals.
  static const Signals s = [] {
    const fs::path dir = fs::temp_directory_path() / ("zef_vi_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Signals out;
    const std::string raw = " -t raw -r 48000 -c 1 -b 32 -e floating-point ";
    // sox converts the espeak-ng WAV to raw 48 kHz mono 32-bit floats, and `gain -n -6` normalises
    // its peak to -6 dBFS.
    out.speech = sox_samples(
        "espeak-ng -w '" + (dir / "s.wav").string() +
            "' 'The quick brown fox jumps over the lazy dog. Voice isolation keeps the speaker "
            "and removes the noise around them.' >/dev/null 2>&1 && sox '" +
            (dir / "s.wav").string() + "'" + raw + "'" + (dir / "s.f32").string() +
            "' gain -n -6 >/dev/null 2>&1",
        dir / "s.f32");
    const double seconds = static_cast<double>(out.speech.size()) / 48000.0;
    // `-R` makes the sox noise repeatable from run to run. Its duration is the speech length in
    // seconds.
    out.noise = sox_samples("sox -n -R" + raw + "'" + (dir / "n.f32").string() + "' synth " +
                                std::to_string(seconds) + " pinknoise vol 0.5 >/dev/null 2>&1",
                            dir / "n.f32");
    // Pads or trims the noise to exactly the speech length, so the two can be added sample by
    // sample.
    out.noise.resize(out.speech.size(), 0.0f);
    fs::remove_all(dir);
    return out;
  }();
  return s;
}

// Mean square of the samples; 0 for an empty span.
double power(std::span<const float> x) {
  double p = 0;
  for (float v : x) p += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : p / static_cast<double>(x.size());
}

// Runs a mono signal through the effect as stereo blocks (left = right); returns the left
// channel.
std::vector<float> run_effect(VoiceIsolationProcessor& vi, std::span<const float> mono) {
  // A trailing part shorter than a block is dropped, so the output can be shorter than the input.
  std::vector<float> out;
  for (std::size_t start = 0; start + block::kFramesPerBlock <= mono.size();
       start += block::kFramesPerBlock) {
    Block b;
    auto s = b.samples();
    for (std::size_t i = 0; i < block::kFramesPerBlock; ++i)
      s[2 * i] = s[2 * i + 1] = mono[start + i];
    vi.process(b);
    for (std::size_t i = 0; i < block::kFramesPerBlock; ++i) out.push_back(b.samples()[2 * i]);
  }
  return out;
}

// Scale-invariant signal-to-distortion ratio of `estimate` against `reference`, in dB.
double si_sdr(std::span<const float> reference, std::span<const float> estimate) {
  // Projects the estimate onto the reference: `a` is the best gain. `a * reference` is the target
  // and the rest is error. Scaling the estimate by any factor leaves the ratio unchanged.
  const std::size_t n = std::min(reference.size(), estimate.size());
  double se = 0, ss = 0;
  for (std::size_t i = 0; i < n; ++i) {
    se += static_cast<double>(reference[i]) * estimate[i];
    ss += static_cast<double>(reference[i]) * reference[i];
  }
  const double a = se / ss;
  double target = 0, err = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = a * reference[i];
    target += t * t;
    err += (t - estimate[i]) * (t - estimate[i]);
  }
  return 10.0 * std::log10(target / err);
}

// The enhancing path delays by one window overlap plus the model's lookahead: 30 ms.
constexpr std::size_t kDelay = 480 + 2 * 480;

// The limit is the attenuation limit in dB; 0 means pass-through, as the equal-channel test uses.
std::unique_ptr<VoiceIsolationProcessor> make(bool enabled = true, float limit = 100.0f) {
  auto vi = VoiceIsolationProcessor::create(enabled, limit);
  EXPECT_TRUE(vi.has_value()) << (vi ? "" : vi.error().text());
  return std::move(*vi);
}

// Noise power left in the pauses of the speech (10-ms hops where the clean speech is at least
// 40 dB below its mean power), output against input, in dB.
double pause_noise_reduction_db(std::span<const float> clean, std::span<const float> noisy,
                                std::span<const float> out) {
  // A factor of 1e-4 is 40 dB. Hops of 480 samples are 10 ms.
  const double threshold = power(clean) * 1e-4;
  double in_power = 0, out_power = 0;
  for (std::size_t start = 0; start + 480 <= clean.size(); start += 480) {
    if (power(clean.subspan(start, 480)) > threshold) continue;
    in_power += power(noisy.subspan(start, 480));
    out_power += power(out.subspan(start, 480));
  }
  // The floor on the output power keeps the ratio finite when the effect leaves a pause completely
  // silent.
  return 10.0 * std::log10(in_power / std::max(out_power, 1e-20));
}

TEST(VoiceIsolation, CleansNoisySpeech) {
  const Signals& sig = signals();
  ASSERT_GT(sig.speech.size(), 48000u) << "espeak-ng and sox are needed";
  const double speech_power = power(sig.speech), noise_power = power(sig.noise);
  // Measured: +9.7, +8.3 and +2.2 dB SI-SDR; the floors leave room for other CPUs' rounding.
  const struct {
    double snr_db, min_sdr_gain_db, min_pause_reduction_db;
  } conditions[] = {{0.0, 5.0, 10.0}, {5.0, 4.0, 10.0}, {10.0, 1.0, 10.0}};
  for (const auto& c : conditions) {
    // Chooses the noise gain so that speech power over scaled noise power equals the target SNR.
    // At 0 dB, `k` is sqrt(speech_power / noise_power).
    const float k = static_cast<float>(
        std::sqrt(speech_power / noise_power * std::pow(10.0, -c.snr_db / 10.0)));
    std::vector<float> noisy(sig.speech.size());
    for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] = sig.speech[i] + k * sig.noise[i];
    auto vi = make();
    const auto out = run_effect(*vi, noisy);
    // Output sample `i + kDelay` lines up with input sample `i`, so the clean and noisy spans are
    // cut to the output length minus the delay.
    const std::span<const float> clean(sig.speech.data(), out.size() - kDelay);
    const std::span<const float> noisy_aligned = std::span<const float>(noisy).first(clean.size());
    const std::span<const float> out_aligned = std::span<const float>(out).subspan(kDelay);
    const double before = si_sdr(clean, noisy_aligned);
    const double after = si_sdr(clean, out_aligned);
    const double pauses = pause_noise_reduction_db(clean, noisy_aligned, out_aligned);
    std::printf(
        "[ %4.1f dB SNR ] SI-SDR %.2f dB -> %.2f dB (%+.2f dB); noise in pauses %.1f dB "
        "lower\n",
        c.snr_db, before, after, after - before, pauses);
    EXPECT_GT(after - before, c.min_sdr_gain_db) << c.snr_db;
    EXPECT_GT(pauses, c.min_pause_reduction_db) << c.snr_db;
  }
}

TEST(VoiceIsolation, CleanSpeechPassesWithLittleChange) {
  const Signals& sig = signals();
  ASSERT_GT(sig.speech.size(), 48000u);
  auto vi = make();
  const auto out = run_effect(*vi, sig.speech);
  const std::span<const float> clean(sig.speech.data(), out.size() - kDelay);
  const std::span<const float> shifted = std::span<const float>(out).subspan(kDelay);
  const double sdr = si_sdr(clean, shifted);
  const double level_db = 10.0 * std::log10(power(shifted) / power(clean));
  std::printf("[ clean ] SI-SDR %.2f dB, level %+.2f dB\n", sdr, level_db);
  EXPECT_GT(sdr, 12.0);
  EXPECT_LT(std::abs(level_db), 3.0);
}

TEST(VoiceIsolation, SilenceStaysSilent) {
  auto vi = make();
  for (int i = 0; i < 20; ++i) {
    Block b;
    vi->process(b);
    for (float v : b.samples()) ASSERT_EQ(v, 0.0f);
  }
}

// With the pass-through limit the model leaves the audio untouched, so the stereo-to-mono
// mixing and spreading must keep the level of a block whose channels are equal.
TEST(VoiceIsolation, EqualChannelsKeepTheirLevel) {
  // Limit 0 makes the model leave the audio untouched, so any difference would come from the
  // stereo-to-mono mix and spread.
  auto vi = make(true, 0.0f);
  Block b;
  auto s = b.samples();
  for (std::size_t i = 0; i < block::kFramesPerBlock; ++i)
    s[2 * i] = s[2 * i + 1] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  Block copy;
  std::copy(s.begin(), s.end(), copy.samples().begin());
  vi->process(b);
  for (std::size_t i = 0; i < block::kSamplesPerBlock; ++i)
    ASSERT_NEAR(b.samples()[i], copy.samples()[i], 1e-6) << i;
}

TEST(VoiceIsolation, NonFiniteSamplesDoNotPoisonTheModel) {
  const Signals& sig = signals();
  ASSERT_GT(sig.speech.size(), 48000u);
  auto vi = make();
  Block bad;
  // A zero block with one NaN and one infinity; the effect must output only finite samples and
  // keep working afterwards.
  bad.samples()[10] = NAN;
  bad.samples()[11] = INFINITY;
  vi->process(bad);
  for (float v : bad.samples()) ASSERT_TRUE(std::isfinite(v));
  const auto out = run_effect(*vi, std::span<const float>(sig.speech).first(48000));
  double energy = 0;
  for (float v : out) {
    ASSERT_TRUE(std::isfinite(v));
    energy += v * v;
  }
  // Energy above 1.0 over a second of speech shows the speech still comes through after the bad
  // block.
  EXPECT_GT(energy, 1.0);
}

// A short burst of huge but finite samples (a broken device, a sample-format mix-up upstream)
// must not leave the model unusable: the output stays finite throughout, and from one second
// after the burst the speech comes out as clean and as loud as from an effect that never saw
// the burst.
TEST(VoiceIsolation, RecoversFromBurstsOfHugeSamples) {
  const Signals& sig = signals();
  ASSERT_GT(sig.speech.size(), 4u * 48000u);
  std::vector<float> noisy(sig.speech.size());
  for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] = sig.speech[i] + 0.1f * sig.noise[i];

  // 2400 samples are 50 ms at 48 kHz, starting at one second. Judging starts one second after the
  // burst ends.
  constexpr std::size_t kBurstStart = 48000, kBurstLength = 2400;  // 50 ms at 1 s
  constexpr std::size_t kSettled = kBurstStart + kBurstLength + 48000;
  // SI-SDR against the clean speech and level from `kSettled` on (output shifted by its delay).
  const auto judge = [&](const std::vector<float>& out) {
    const auto clean =
        std::span<const float>(sig.speech).subspan(kSettled, out.size() - kSettled - kDelay);
    const auto shifted = std::span<const float>(out).subspan(kSettled + kDelay, clean.size());
    return std::pair{si_sdr(clean, shifted), 10.0 * std::log10(power(shifted))};
  };
  auto reference_vi = make();
  const auto [reference_sdr, reference_level] = judge(run_effect(*reference_vi, noisy));
  std::printf("[ no burst ] after 1 s: SI-SDR %.2f dB, level %.2f dB\n", reference_sdr,
              reference_level);

  // Burst amplitudes range from the 16-bit full-scale value to close to the largest finite float.
  for (const float amplitude : {32768.0f, 1e6f, 1e30f, 3e38f}) {
    std::vector<float> input(noisy);
    for (std::size_t i = 0; i < kBurstLength; ++i)
      input[kBurstStart + i] = amplitude * std::sin(2.0f * static_cast<float>(M_PI) * 440.0f *
                                                    static_cast<float>(i) / 48000.0f);
    auto vi = make();
    const auto out = run_effect(*vi, input);
    std::size_t non_finite = 0;
    for (float v : out) non_finite += std::isfinite(v) ? 0 : 1;
    EXPECT_EQ(non_finite, 0u) << amplitude;
    EXPECT_FALSE(vi->failed()) << amplitude;
    const auto [sdr, level] = judge(out);
    std::printf("[ burst %g ] after 1 s: SI-SDR %.2f dB, level %.2f dB\n",
                static_cast<double>(amplitude), sdr, level);
    // After the burst, SDR may drop at most 1 dB and the level may differ at most 1 dB from the
    // run without a burst.
    EXPECT_GT(sdr, reference_sdr - 1.0) << amplitude;
    EXPECT_NEAR(level, reference_level, 1.0) << amplitude;
  }
}

TEST(VoiceIsolation, EffectsShareOneLoadedModel) {
  // While two effects are alive the model is loaded only once. After both are destroyed, a new
  // effect loads it again.
  const auto before = template_loads();
  {
    auto a = make();
    auto b = make();
    EXPECT_EQ(template_loads(), before + 1);
  }
  auto c = make();
  EXPECT_EQ(template_loads(), before + 2);
}

// Disabled, failed and re-enabled, as the pipeline sees it.
TEST(VoiceIsolation, InThePipeline) {
  auto chain = pipeline::Pipeline::create();
  // An infinite attenuation limit is serialised as null in the dump.
  auto id = chain->insert_vi(0, false, INFINITY);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(ruvo_common::json::write(chain->dump()),
            R"([{"attenuation_limit_db":null,"enabled":false,"failed":false,"type":"vi"}])");
  EXPECT_EQ(chain->get_index(*id).value(), 0u);

  auto noisy_block = [] {
    Block b;
    const auto& sig = signals();
    auto s = b.samples();
    for (std::size_t i = 0; i < block::kFramesPerBlock; ++i)
      s[2 * i] = s[2 * i + 1] = sig.speech[24000 + i] + 0.05f * sig.noise[24000 + i];
    return b;
  };
  auto changed = [&](bool want_changed) {
    Block in = noisy_block();
    std::vector<float> before(in.samples().begin(), in.samples().end());
    auto out = chain->process(std::move(in));
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->has_value());
    // Compares the output block with the input samples to tell whether the effect changed the
    // audio.
    const bool same = std::equal(before.begin(), before.end(), (*out)->samples().begin());
    EXPECT_EQ(!same, want_changed);
  };
  changed(false);  // disabled: unchanged

  auto set = [&](bool enabled, float limit) {
    auto r = chain->update_effect(
        *id, [&](pipeline::effect::Effect& e) -> std::expected<void, pipeline::PipelineError> {
          e.vi()->set_config(enabled, limit);
          return {};
        });
    ASSERT_TRUE(r.has_value());
  };
  set(true, 100.0f);
  changed(true);
  EXPECT_EQ(ruvo_common::json::write(chain->dump()),
            R"([{"attenuation_limit_db":100.0,"enabled":true,"failed":false,"type":"vi"}])");

  // A failed effect passes audio through; enabling again while enabled does not clear it.
  ASSERT_TRUE(
      chain
          ->update_effect(
              *id,
              [](pipeline::effect::Effect& e) -> std::expected<void, pipeline::PipelineError> {
                VoiceIsolationTestPeer::fail(*e.vi());
                return {};
              })
          .has_value());
  // Once failed, the effect passes audio through unchanged, and setting it enabled again while it
  // is enabled keeps it failed.
  changed(false);
  set(true, 100.0f);
  changed(false);
  EXPECT_EQ(ruvo_common::json::write(chain->dump()),
            R"([{"attenuation_limit_db":100.0,"enabled":true,"failed":true,"type":"vi"}])");
  set(false, 100.0f);
  set(true, 12.5f);
  // Disabling and then enabling clears the failure, and the new 12.5 dB limit is applied.
  changed(true);
  EXPECT_EQ(ruvo_common::json::write(chain->dump()),
            R"([{"attenuation_limit_db":12.5,"enabled":true,"failed":false,"type":"vi"}])");
  // The dump of the effect has exactly these four keys.
  EXPECT_EQ(chain->dump().as_array().front().as_object().size(), 4u);
}

}  // namespace
}  // namespace zef::audio::voice_isolation
