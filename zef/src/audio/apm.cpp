#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <ruvo_common/log.hpp>
#include <zef/audio/apm.hpp>

#include "audio/apm/webrtc.hpp"
#include "audio/fault.hpp"

namespace zef::audio::apm {

namespace json = ruvo_common::json;
using webrtc::AudioProcessing;

namespace {

constexpr std::string_view kTarget = "zef::audio::apm";
constexpr int kRate = 48000;
constexpr std::size_t kHalf = block::kHalfBlockFrames;
constexpr double kHalfMs = 10.0;
constexpr double kBlockMs = 20.0;
// The canceller finds an echo that comes later than the delay it is given, within its filter,
// but not one that comes earlier: the delay it gets is this much shorter, so that a delay
// reported up to 15 ms too long still finds the echo. Its extended filter is 128 ms long, so
// a delay reported 50 ms too short is still found as well.
constexpr double kDelayMarginMs = 15.0;
// The lowest delay the canceller gets once playback has reached it (measured with late
// playback: 0 to 2 ms lost the echo at some offsets, 5 and 7 ms at none, 10 ms and more at some
// again on echo paths 50-60 ms long), and the time over which the lowest delay is taken, in
// capture halves (2 s).
constexpr double kLowestDelayMs = 5.0;
constexpr std::int64_t kLiftWindowHalves = 200;

// Samples are nominally within full scale. A NaN or infinity, or a huge finite sample that
// the library's filters square into one, would stay in its adaptive state for good: what
// enters the library is finite and within full scale. A sample more than 12 dB over full scale
// is no sound but a fault upstream (a format mix-up, a broken device): as silence it leaves the
// noise estimate alone, which a full-scale burst would lift for seconds.
float bounded(float v) {
  if (std::abs(v) > 4.0f || !std::isfinite(v)) return 0.0f;
  return std::clamp(v, -1.0f, 1.0f);
}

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
  // The extended filter (128 ms) keeps a delay reported some tens of milliseconds off, and
  // any phase between playback calls and capture blocks, cancelled. Delay-agnostic mode stays
  // off: after about 15 s of far-end speech its own delay estimate replaced the reported one,
  // landed on a wrong one on echo paths of 160 ms and more (and at some phases on short ones)
  // and let the echo back for seconds, where the reported delay holds the whole call.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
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
  extra.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  // Transient suppression stays off whatever the settings say: the library's suppressor acts
  // only on capture marked as typed on (set_stream_key_pressed), which the effect cannot know.
  // Switched on without that, it delayed the capture by 11.3 ms and suppressed nothing.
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

void Apm::set_stream_delay(std::uint64_t delay_ms, double playback_ms) {
  delay_ms_ = delay_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                  ? 0
                  : static_cast<int>(delay_ms);
  (void)apm_->set_stream_delay_ms(delay_ms_);  // out-of-range values are clamped by the library
  // Where this update falls between two capture blocks. Playback and capture run at the same
  // pace, so their difference only jitters by up to a block from update to update; its highest
  // recent value marks an update that coincides with the end of the next capture block. The
  // mark sinks slowly (1 ms per second) so that the two devices' clocks may drift apart, and
  // moves at once when playback or capture paused or skipped.
  const double ahead = playback_ms - kHalfMs * static_cast<double>(captured_);
  anchor_ms_ -= 0.001 * std::max(0.0, playback_ms - last_playback_ms_);
  if (!anchored_ || ahead > anchor_ms_ || ahead < anchor_ms_ - 2 * kBlockMs) anchor_ms_ = ahead;
  anchored_ = true;
  last_playback_ms_ = playback_ms;
  phase_ms_ = std::clamp(ahead - anchor_ms_ + kBlockMs, 0.0, kBlockMs);
  captured_at_delay_ = captured_;
}

void Apm::process_capture(block::Block& block) {
  const auto samples = block.samples();
  for (float* half = samples.data(); half < samples.data() + samples.size(); half += 2 * kHalf)
    capture_half(half);
}

void Apm::process_reverse(block::Block& block) {
  queue_reverse(block);
  while (queued_ > 0) feed_oldest();
}

void Apm::queue_reverse(const block::Block& block) {
  if (queue_.empty()) queue_.assign(kQueueHalves * 2 * kHalf, 0.0f);
  const auto samples = block.samples();
  for (std::size_t half = 0; half < 2; ++half) {
    // Capture stalled for the whole queue: the oldest playback goes to the library unpaced.
    if (queued_ == kQueueHalves) feed_oldest();
    float* const slot = queue_.data() + (queue_head_ + queued_) % kQueueHalves * 2 * kHalf;
    for (std::size_t i = 0; i < 2 * kHalf; ++i) slot[i] = bounded(samples[half * 2 * kHalf + i]);
    ++queued_;
    ++render_given_;
  }
}

void Apm::feed_oldest() {
  const webrtc::StreamConfig sc(kRate, 2);
  float* const left = scratch_.data();
  float* const right = scratch_.data() + kHalf;
  float* const channels[2] = {left, right};
  const float* const interleaved = queue_.data() + queue_head_ * 2 * kHalf;
  for (std::size_t i = 0; i < kHalf; ++i) {
    left[i] = interleaved[2 * i];
    right[i] = interleaved[2 * i + 1];
  }
  queue_head_ = (queue_head_ + 1) % kQueueHalves;
  --queued_;
  ++render_fed_;
  if (const int rc = apm_->ProcessReverseStream(channels, sc, sc, channels);
      rc != AudioProcessing::kNoError)
    ruvo_common::log::warn(kTarget, "processing loopback stream failed; {}", code_name(rc));
}

int Apm::feed_due_render() {
  // Capture time from the delay update to the end of the half about to be processed.
  const double capture_ms =
      kHalfMs * static_cast<double>(captured_ + 1 - captured_at_delay_) - phase_ms_;
  // A queued half ends this long before the update (what the resampler holds aside); it is
  // due when it ends no later than 10 ms after this capture half, as from a device that plays
  // and records 10 ms at a time.
  const auto ends_before_update = [&] {
    return kHalfMs * static_cast<double>(render_given_ - 1 - render_fed_);
  };
  while (queued_ > 0 && -ends_before_update() <= capture_ms + kHalfMs) feed_oldest();
  // The delay set at the update holds for the newest queued half at the update's moment; the
  // library wants it for the newest half it has seen, at this capture half.
  const double delay = static_cast<double>(delay_ms_) -
                       kHalfMs * static_cast<double>(render_given_ - render_fed_) - capture_ms -
                       kDelayMarginMs;
  const double given = render_fed_ > 0 ? lifted(delay) : delay;
  const double most = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  return given > 0 ? static_cast<int>(std::lround(std::min(given, most))) : 0;
}

double Apm::lifted(double delay) {
  // The canceller wants playback in hand beyond what each capture half needs: when it holds
  // too little it rewinds its playback, and when the delay falls short of what it holds it
  // skips ahead. Playback that comes late (a device's buffer handed over once played, or a
  // delay reported short) took the delay toward 0 before each call, and cut off at 0 the
  // delays no longer agreed with what the library was fed: it rewound and skipped in turns and
  // lost the echo (2048-frame calls with a delay 30 ms short: 15-21 dB). Raising every delay
  // by the same amount keeps them in agreement; the lift follows the lowest delay of the last
  // two seconds, and rises at once.
  if (window_start_ < 0) {
    window_start_ = captured_;
    window_low_ms_ = delay;
  }
  window_low_ms_ = std::min(window_low_ms_, delay);
  lift_ms_ = std::max(lift_ms_, kLowestDelayMs - delay);
  if (captured_ - window_start_ >= kLiftWindowHalves) {
    lift_ms_ = std::max(0.0, kLowestDelayMs - window_low_ms_);
    window_start_ = captured_;
    window_low_ms_ = delay;
  }
  return delay + lift_ms_;
}

void Apm::capture_half(float* interleaved) {
  // Before the capture is split: the render side shares the scratch buffer.
  const int delay_ms = feed_due_render();
  const webrtc::StreamConfig sc(kRate, 2);
  float* const left = scratch_.data();
  float* const right = scratch_.data() + kHalf;
  float* const channels[2] = {left, right};
  for (std::size_t i = 0; i < kHalf; ++i) {
    left[i] = bounded(interleaved[2 * i]);
    right[i] = bounded(interleaved[2 * i + 1]);
  }
  // The echo canceller refuses a capture call without a delay set just before it.
  apm_->set_stream_delay_ms(delay_ms);
  ++captured_;
  const int rc = apm_->ProcessStream(channels, sc, sc, channels);
  if (rc != AudioProcessing::kNoError) {
    ruvo_common::log::warn(kTarget, "processing capture stream failed; {}", code_name(rc));
    for (std::size_t i = 0; i < 2 * kHalf; ++i) interleaved[i] = bounded(interleaved[i]);
    return;
  }
  if (gc2_) gc2_->process(channels, kHalf, apm_->voice_detection()->stream_has_voice());
  for (std::size_t i = 0; i < kHalf; ++i) {
    interleaved[2 * i] = left[i];
    interleaved[2 * i + 1] = right[i];
  }
}

ApmEffect::ApmEffect(std::uint32_t playback_sample_rate, bool playback_stereo, ApmSettings settings)
    : apm(settings), playback(playback_sample_rate, playback_stereo) {}

void ApmEffect::update_playback(std::span<const float> samples, std::uint64_t delay_ms) {
  played_frames_ += static_cast<double>(samples.size()) / (playback.stereo() ? 2.0 : 1.0);
  while (auto block = playback.step(samples)) {
    apm.queue_reverse(*block);
    ++rendered_blocks_;
  }
  const double played_ms =
      playback.sample_rate() == 0
          ? 0.0
          : played_frames_ * 1000.0 / static_cast<double>(playback.sample_rate());
  apm.set_stream_delay(render_delay_ms(delay_ms), played_ms);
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
