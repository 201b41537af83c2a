#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <array>
#include <cmath>
#include <limits>
#include <ruvo_common/log.hpp>
#include <zef/audio/apm.hpp>
#include <zef/audio/sanitize.hpp>

#include "audio/fault.hpp"

namespace zef::audio::apm {

namespace json = ruvo_common::json;
using webrtc::AudioProcessing;

namespace {

constexpr std::string_view kTarget = "zef::audio::apm";
constexpr int kRate = 48000;
constexpr std::size_t kHalf = block::kHalfBlockFrames;

constexpr std::array<std::string_view, 14> kCodeNames = {
    "NoError",
    "Unspecified",
    "CreationFailed",
    "UnsupportedComponent",
    "UnsupportedFunction",
    "NullPointer",
    "BadParameter",
    "BadSampleRate",
    "BadDataLength",
    "BadNumberChannels",
    "File",
    "StreamParameterNotSet",
    "NotEnabled",
    "BadStreamParameter",
};

template <class E, std::size_t N>
json::Value name_or_null(const std::optional<E>& v, const std::array<std::string_view, N>& names) {
  if (!v) return nullptr;
  return std::string(names[static_cast<std::size_t>(*v)]);
}

std::unique_ptr<AudioProcessing> create_instance() {
  webrtc::Config config;
  // Without this the built-in AGC manager overrides the gain controller 1 settings.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<AudioProcessing> apm(AudioProcessing::Create(config));
  if (!apm) fault("webrtc audio processing could not be created");
  const webrtc::StreamConfig sc(kRate, 2);
  const webrtc::ProcessingConfig pc = {{sc, sc, sc, sc}};
  if (const int rc = apm->Initialize(pc); rc != AudioProcessing::kNoError)
    fault("webrtc audio processing refused 48 kHz stereo");
  return apm;
}

}  // namespace

std::string_view code_name(int code) {
  if (code > 0 || code < -13) return "Unspecified";
  return kCodeNames[static_cast<std::size_t>(-code)];
}

Error initialization_failed(int code) {
  return Error(
      ErrorKind::InitializationFailed,
      fmt::format("failed to initialize apm ({})", code_name(code)),
      std::make_shared<const ruvo_common::ErrorCause>(fmt::format("apm error code {}", code)));
}

Error unknown_error() { return Error(ErrorKind::Unknown, "unknown apm error"); }

json::Value to_json(const ApmSettings& s) {
  static constexpr std::array<std::string_view, 4> kVad = {"Normal", "LowBitrate", "Aggressive",
                                                           "VeryAggressive"};
  static constexpr std::array<std::string_view, 4> kNs = {"Low", "Moderate", "High", "VeryHigh"};
  static constexpr std::array<std::string_view, 2> kGc = {"V1", "V2"};
  return json::Object{
      {"capture_level_adjustment_enabled", s.capture_level_adjustment_enabled},
      {"echo_canceller_enabled", s.echo_canceller_enabled},
      {"gain_controller_version", name_or_null(s.gain_controller_version, kGc)},
      {"high_pass_filter_enabled", s.high_pass_filter_enabled},
      {"noise_suppression_level", name_or_null(s.noise_suppression_level, kNs)},
      {"pre_amplifier_enabled", s.pre_amplifier_enabled},
      {"transient_suppression_enabled", s.transient_suppression_enabled},
      {"voice_activity_detection_mode", name_or_null(s.voice_activity_detection_mode, kVad)},
  };
}

Apm::Apm(ApmSettings settings) : apm_(create_instance()) { (void)set_config(settings); }
Apm::~Apm() = default;
Apm::Apm(Apm&&) noexcept = default;
Apm& Apm::operator=(Apm&&) noexcept = default;

std::expected<void, Error> Apm::set_config(const ApmSettings& s) {
  AudioProcessing& a = *apm_;
  // Pre-amplifier and capture level adjustment run with gains of exactly 1.0: nothing to do.
  a.high_pass_filter()->Enable(s.high_pass_filter_enabled);

  webrtc::Config extra;
  extra.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  extra.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  extra.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(s.transient_suppression_enabled));
  a.SetExtraOptions(extra);
  a.echo_control_mobile()->Enable(false);
  a.echo_cancellation()->enable_drift_compensation(false);
  a.echo_cancellation()->Enable(s.echo_canceller_enabled);

  if (s.noise_suppression_level) {
    static constexpr std::array<webrtc::NoiseSuppression::Level, 4> kLevels = {
        webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate,
        webrtc::NoiseSuppression::kHigh, webrtc::NoiseSuppression::kVeryHigh};
    a.noise_suppression()->set_level(kLevels[static_cast<std::size_t>(*s.noise_suppression_level)]);
    a.noise_suppression()->Enable(true);
  } else {
    a.noise_suppression()->Enable(false);
  }

  webrtc::GainControl* gc1 = a.gain_control();
  if (s.gain_controller_version == GainControllerVersion::V1) {
    gc1->set_mode(webrtc::GainControl::kAdaptiveDigital);
    gc1->set_target_level_dbfs(16);
    gc1->set_compression_gain_db(3);
    gc1->enable_limiter(true);
    gc1->Enable(true);
  } else {
    gc1->Enable(false);
  }
  const bool v2 = s.gain_controller_version == GainControllerVersion::V2;
  if (v2 && !gc2_) gc2_ = std::make_unique<AdaptiveDigitalGainController>();
  if (!v2) gc2_.reset();

  // The library's voice detection: the configured mode, or for gain controller 2 (which gates
  // its speech level on it) a moderate one.
  static constexpr std::array<webrtc::VoiceDetection::Likelihood, 4> kLikelihood = {
      webrtc::VoiceDetection::kHighLikelihood, webrtc::VoiceDetection::kModerateLikelihood,
      webrtc::VoiceDetection::kLowLikelihood, webrtc::VoiceDetection::kVeryLowLikelihood};
  if (s.voice_activity_detection_mode) {
    a.voice_detection()->set_likelihood(
        kLikelihood[static_cast<std::size_t>(*s.voice_activity_detection_mode)]);
    a.voice_detection()->Enable(true);
  } else if (v2) {
    a.voice_detection()->set_likelihood(webrtc::VoiceDetection::kModerateLikelihood);
    a.voice_detection()->Enable(true);
  } else {
    a.voice_detection()->Enable(false);
  }
  settings_ = s;
  return {};
}

void Apm::set_stream_delay(std::uint64_t delay_ms) {
  delay_ms_ = delay_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                  ? 0
                  : static_cast<int>(delay_ms);
  (void)apm_->set_stream_delay_ms(delay_ms_);  // out-of-range values are clamped by the library
}

void Apm::process_capture(block::Block& block) { process(block, Direction::Capture); }
void Apm::process_reverse(block::Block& block) { process(block, Direction::Render); }

void Apm::process(block::Block& block, Direction direction) {
  const auto samples = block.samples();
  zero_non_finite(samples);
  const webrtc::StreamConfig sc(kRate, 2);
  float* const left = scratch_.data();
  float* const right = scratch_.data() + kHalf;
  float* const channels[2] = {left, right};
  for (std::size_t half = 0; half < 2; ++half) {
    float* const interleaved = samples.data() + half * 2 * kHalf;
    for (std::size_t i = 0; i < kHalf; ++i) {
      left[i] = interleaved[2 * i];
      right[i] = interleaved[2 * i + 1];
    }
    int rc;
    if (direction == Direction::Capture) {
      // The echo canceller refuses a capture call without a delay set just before it.
      apm_->set_stream_delay_ms(delay_ms_);
      rc = apm_->ProcessStream(channels, sc, sc, channels);
    } else {
      rc = apm_->ProcessReverseStream(channels, sc, sc, channels);
    }
    if (rc != AudioProcessing::kNoError) {
      if (direction == Direction::Capture) {
        ruvo_common::log::warn(kTarget, "processing capture stream failed; {}", code_name(rc));
      } else {
        ruvo_common::log::warn(kTarget, "processing loopback stream failed; {}", code_name(rc));
      }
      continue;
    }
    if (direction == Direction::Capture && gc2_) {
      gc2_->process(channels, kHalf, apm_->voice_detection()->stream_has_voice());
    }
    for (std::size_t i = 0; i < kHalf; ++i) {
      interleaved[2 * i] = left[i];
      interleaved[2 * i + 1] = right[i];
    }
  }
}

ApmEffect::ApmEffect(std::uint32_t playback_sample_rate, bool playback_stereo, ApmSettings settings)
    : apm(settings), playback(playback_sample_rate, playback_stereo) {}

void ApmEffect::update_playback(std::span<const float> samples, std::uint64_t delay_ms) {
  played_frames_ += static_cast<double>(samples.size()) / (playback.stereo() ? 2.0 : 1.0);
  while (auto block = playback.step(samples)) {
    apm.process_reverse(*block);
    ++rendered_blocks_;
  }
  apm.set_stream_delay(render_delay_ms(delay_ms));
}

std::uint64_t ApmEffect::render_delay_ms(std::uint64_t delay_ms) const {
  // Out of the library's range either way; the stream delay rule turns it into 0.
  if (delay_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return delay_ms;
  // Playback the resampler still holds (a part-filled block, the converter's look-ahead) has
  // not reached the canceller yet: what it has seen last is that much older than the newest
  // played sample, so its echo comes that much sooner.
  const double held_frames = played_frames_ * static_cast<double>(block::kSampleRate) /
                                 static_cast<double>(playback.sample_rate()) -
                             static_cast<double>(rendered_blocks_ * block::kFramesPerBlock);
  const double held_ms = std::max(0.0, held_frames) * 1000.0 / block::kSampleRate;
  const double delay = std::round(static_cast<double>(delay_ms) - held_ms);
  return delay > 0 ? static_cast<std::uint64_t>(delay) : 0;
}

json::Value ApmEffect::dump() const {
  return json::Object{
      {"config", to_json(apm.settings())},
      {"sample_rate", playback.sample_rate()},
      {"stereo", playback.stereo()},
      {"type", "apm"},
  };
}

}  // namespace zef::audio::apm
