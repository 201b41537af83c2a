// Apm: the audio processing effect, one instance of webrtc-audio-processing (0.3) in an effect
// pipeline. Pipeline blocks are its capture stream (echo cancellation, high-pass filter, noise
// suppression, gain control, in place); playback audio fed through the pipeline's playback
// update is its render stream, from which the echo canceller learns what to remove.
//
// What 0.3 offers differs from a current WebRTC build: the echo canceller is the classic AEC
// (with its extended filter and delay-agnostic mode) rather than EchoCanceller3, the render
// stream is analysed as a mono downmix, and gain controller 2 is our own
// AdaptiveDigitalGainController (gain_controller2.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ruvo_common/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <span>
#include <string_view>
#include <zef/audio/apm/gain_controller2.hpp>
#include <zef/audio/block.hpp>
#include <zef/audio/resampler.hpp>

namespace webrtc {
class AudioProcessing;
}

namespace zef::audio::apm {

enum class VadMode : std::uint8_t {
  Normal = 0,
  LowBitrate = 1,
  Aggressive = 2,
  VeryAggressive = 3
};
enum class NoiseSuppressionLevel : std::uint8_t { Low = 0, Moderate = 1, High = 2, VeryHigh = 3 };
enum class GainControllerVersion : std::uint8_t { V1 = 0, V2 = 1 };

struct ApmSettings {
  std::optional<VadMode> voice_activity_detection_mode;
  bool capture_level_adjustment_enabled = false;
  bool high_pass_filter_enabled = false;
  bool transient_suppression_enabled = false;
  bool echo_canceller_enabled = false;
  std::optional<NoiseSuppressionLevel> noise_suppression_level;
  std::optional<GainControllerVersion> gain_controller_version;
  bool pre_amplifier_enabled = false;

  friend bool operator==(const ApmSettings&, const ApmSettings&) = default;
};

// The eight settings as a key-sorted JSON object; enumerations by name, absent as null.
ruvo_common::json::Value to_json(const ApmSettings& settings);

enum class ErrorKind { InitializationFailed, Unknown };
using Error = ruvo_common::BasicError<ErrorKind>;
// "failed to initialize apm ({})" with the code's name, its cause the code.
Error initialization_failed(int code);
// "unknown apm error"
Error unknown_error();

// "NoError", "Unspecified", ..., "BadStreamParameter"; values outside 0..-13 are "Unspecified".
std::string_view code_name(int code);

class Apm {
 public:
  explicit Apm(ApmSettings settings);
  ~Apm();
  Apm(Apm&&) noexcept;
  Apm& operator=(Apm&&) noexcept;
  Apm(const Apm&) = delete;
  Apm& operator=(const Apm&) = delete;

  // Applies the whole configuration derived from `settings`; reports no failure.
  [[nodiscard]] std::expected<void, Error> set_config(const ApmSettings& settings);
  const ApmSettings& settings() const { return settings_; }

  // One 20-ms block as two 10-ms halves, in place; a failing half keeps its input and logs one
  // WARN line.
  void process_capture(block::Block& block);
  void process_reverse(block::Block& block);
  // Milliseconds between a render frame and the capture frame that holds its echo; re-applied
  // before every capture call (the library refuses capture calls otherwise).
  void set_stream_delay(std::uint64_t delay_ms);
  int stream_delay_ms() const { return delay_ms_; }

  // For tests: the own gain controller while version 2 is configured.
  const AdaptiveDigitalGainController* gain_controller2() const { return gc2_.get(); }

 private:
  enum class Direction { Capture, Render };
  void process(block::Block& block, Direction direction);

  ApmSettings settings_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  std::unique_ptr<AdaptiveDigitalGainController> gc2_;
  int delay_ms_ = 0;
  std::array<float, 2 * block::kHalfBlockFrames> scratch_{};  // planar left | right
};

// What a pipeline slot of the audio-processing kind holds: the instance and the resampler
// that turns the application's playback samples into 48-kHz stereo blocks.
struct ApmEffect {
  ApmEffect(std::uint32_t playback_sample_rate, bool playback_stereo, ApmSettings settings);

  // Feeds every block the playback samples complete to the render side (the rest waits in
  // the resampler for the next call), then sets the stream delay, on every call.
  // `delay_ms` runs from playing the newest of `samples` to capturing its echo; the canceller
  // gets it less the playback still held in the resampler, which it has not seen yet.
  void update_playback(std::span<const float> samples, std::uint64_t delay_ms);
  // "config", "sample_rate", "stereo", "type": "apm".
  ruvo_common::json::Value dump() const;

  Apm apm;
  resampler::IngressResampler playback;

 private:
  std::uint64_t render_delay_ms(std::uint64_t delay_ms) const;

  double played_frames_ = 0;  // playback frames given, at the playback rate
  std::uint64_t rendered_blocks_ = 0;
};

}  // namespace zef::audio::apm
