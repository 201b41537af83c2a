// Encoder: the sending half of the audio engine. The application pushes PCM at its own rate
// and layout; each pop runs queued 20-ms blocks through the effect chain, suppresses silence,
// encodes one block with Opus and writes one voice datagram (kind byte, header and content,
// without a session prefix: the room client frames it) into the caller's buffer. Between audio
// datagrams it writes datagrams that carry only the sender's positions, on a schedule or after a
// change.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ruvo_common/channel.hpp>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/position.hpp>
#include <span>
#include <zef/audio/block.hpp>
#include <zef/audio/opus.hpp>
#include <zef/audio/pipeline.hpp>
#include <zef/audio/resampler.hpp>

namespace zef::audio::pipeline::encoder {

struct EncoderSettings {
  std::uint32_t sample_rate = 48000;
  bool stereo = false;
  bool application_voip = true;
  std::uint32_t bitrate = 32000;
  std::uint32_t packet_loss_perc = 15;
  // Period of positions-only datagrams; none: positions go out only after a change. Zero or
  // negative periods count as 1 ms; periods beyond kMaxIntervalMs as kMaxIntervalMs.
  std::optional<std::chrono::milliseconds> position_update_interval;
};

enum class EncoderErrorKind {
  Opus,
  Serialization,
  Pipeline,
  PositionLimit,
  // A sample rate the resampler cannot convert: refused up front rather than dropping all audio.
  SampleRate,
};
using EncoderError = ruvo_common::BasicError<EncoderErrorKind>;

inline constexpr std::size_t kMaxPositions = 12;
// Longer position intervals are taken as this one (2^40 ms, about 35 years): deadlines on the
// nanosecond monotonic clock must not overflow.
inline constexpr std::int64_t kMaxIntervalMs = std::int64_t{1} << 40;

class Encoder {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` is the monotonic clock of the position schedule (replaceable for tests).
  [[nodiscard]] static std::expected<Encoder, EncoderError> create(
      std::uint32_t peer_id, const EncoderSettings& settings,
      Clock now = [] { return std::chrono::steady_clock::now(); });

  // Application samples, interleaved when stereo; any length. Never fails.
  void push(std::span<const float> samples);

  // Writes at most one datagram to the front of `out`: its length, or nothing to send.
  [[nodiscard]] std::expected<std::optional<std::size_t>, EncoderError> pop(
      std::span<std::uint8_t> out);

  // Replaces the position of its channel or adds the channel (at most 12 channels).
  [[nodiscard]] std::expected<void, EncoderError> set_position(
      const ruvo_common::position::Position& position);
  // Drops the channel's position, if it has one.
  void clear_position(ruvo_common::channel::Channel channel);

  // "encoder", "pipeline", "queue" {"entries", "size"}, "sample_rate", "stereo".
  ruvo_common::json::Value dump() const;

  const std::shared_ptr<Pipeline>& pipeline() const { return pipeline_; }
  bool is_silent() const { return opus_.silent(); }
  std::uint32_t sample_rate() const { return ingress_.sample_rate(); }
  bool stereo() const { return ingress_.stereo(); }
  std::span<const ruvo_common::position::Position> positions() const {
    return std::span(positions_).first(position_count_);
  }
  std::size_t queued_blocks() const { return queue_.size(); }

  // For tests of the numbering.
  opus::AudioEncoder& opus_for_test() { return opus_; }

 private:
  Encoder(std::uint32_t peer_id, const EncoderSettings& settings, opus::AudioEncoder opus,
          Clock now);
  // The audio datagram (with `content`) or the positions-only one.
  [[nodiscard]] std::expected<std::size_t, EncoderError> write(
      std::span<std::uint8_t> out, const ruvo_common::datagram::audio::AudioContent* content) const;

  resampler::IngressResampler ingress_;
  std::deque<block::Block> queue_;
  std::optional<std::chrono::milliseconds> interval_;
  std::chrono::steady_clock::time_point deadline_;
  opus::AudioEncoder opus_;
  std::shared_ptr<Pipeline> pipeline_;
  std::uint32_t peer_id_;
  std::array<ruvo_common::position::Position, kMaxPositions> positions_{};
  std::size_t position_count_ = 0;
  bool positions_changed_ = false;
  Clock now_;
};

}  // namespace zef::audio::pipeline::encoder
