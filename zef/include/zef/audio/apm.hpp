// Apm: the audio processing effect, one instance of webrtc-audio-processing (0.3) in an effect
// pipeline. Pipeline blocks are its capture stream (echo cancellation, high-pass filter, noise
// suppression, gain control, in place); playback audio fed through the pipeline's playback
// update is its render stream, from which the echo canceller learns what to remove.
//
// What 0.3 offers differs from a current WebRTC build: the echo canceller is the classic AEC
// (with its extended filter; its delay-agnostic mode stays off) rather than EchoCanceller3, the
// render stream is analysed as a mono downmix, and gain controller 2 is our own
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
#include <vector>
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
  // Feeds both halves of a playback block to the render side at once.
  void process_reverse(block::Block& block);
  // Queues a playback block: its halves reach the render side in step with the capture halves,
  // as they would from an audio device that plays 10 ms at a time, whatever size the
  // application's playback calls have.
  void queue_reverse(const block::Block& block);
  // Milliseconds from the newest queued playback to the capture that holds its echo, and the
  // playback given so far (milliseconds at its own rate), which places this moment between two
  // capture blocks. Each capture half gets the delay that holds for it.
  void set_stream_delay(std::uint64_t delay_ms, double playback_ms = 0);
  int stream_delay_ms() const { return delay_ms_; }

  // For tests: the own gain controller while version 2 is configured.
  const AdaptiveDigitalGainController* gain_controller2() const { return gc2_.get(); }
  // For tests: the library instance, to read back the settings it works with.
  const webrtc::AudioProcessing& library() const { return *apm_; }

 private:
  void capture_half(float* interleaved);
  // Hands the queued playback halves that end no later than 10 ms after the next capture half
  // to the render side; the delay that capture half needs with them.
  int feed_due_render();
  void feed_oldest();
  // `delay` raised so that the lowest delay of the last two seconds is at least kLowestDelayMs.
  double lifted(double delay);

  static constexpr std::size_t kQueueHalves = 50;  // 500 ms, the longest delay the library takes

  ApmSettings settings_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  std::unique_ptr<AdaptiveDigitalGainController> gc2_;
  int delay_ms_ = 0;
  std::array<float, 2 * block::kHalfBlockFrames> scratch_{};  // planar left | right

  // Stream alignment, in 10-ms halves unless named otherwise.
  std::vector<float> queue_;  // ring of kQueueHalves interleaved halves, made on first use
  std::size_t queue_head_ = 0;
  std::size_t queued_ = 0;
  std::int64_t render_given_ = 0;  // halves queued or fed
  std::int64_t render_fed_ = 0;    // halves the library has seen
  std::int64_t captured_ = 0;      // capture halves processed
  std::int64_t captured_at_delay_ = 0;
  double phase_ms_ = 0;   // capture time from the block before the delay update to the update
  double anchor_ms_ = 0;  // highest playback-minus-capture time at a recent delay update
  double last_playback_ms_ = 0;
  bool anchored_ = false;
  // Raising every delay the library gets while playback comes late, in milliseconds.
  double lift_ms_ = 0;
  double window_low_ms_ = 0;        // lowest delay before the lift in the current window
  std::int64_t window_start_ = -1;  // capture half the window began at; -1: no playback yet
};

// What a pipeline slot of the audio-processing kind holds: the instance and the resampler
// that turns the application's playback samples into 48-kHz stereo blocks.
struct ApmEffect {
  ApmEffect(std::uint32_t playback_sample_rate, bool playback_stereo, ApmSettings settings);

  // Queues every block the playback samples complete for the render side (the rest waits in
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
