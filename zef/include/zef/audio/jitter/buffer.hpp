// JitterBuffer: reorders the voice packets of one remote sender by timestamp into 20-ms slots
// and answers, once per 20 ms of output, with a packet to decode, silence, or a loss to
// conceal. It keeps a target depth derived from the round-trip time (two blocks at 100 ms),
// catches up when it grows too long, and tells a loss inside a talk spurt from the silence
// after one. No push or pop fails: refused packets are only counted.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <zef/audio/jitter/entry.hpp>
#include <zef/audio/jitter/logger.hpp>

namespace zef::audio::jitter {

// Everything the buffer does, counted; wraps at 2^32. Declaration order is the documented
// order of the counters.
struct JitterCounters {
  std::uint32_t packets_seen = 0;
  std::uint32_t packets_invalid = 0;
  std::uint32_t packets_too_late = 0;
  std::uint32_t packets_too_early = 0;
  std::uint32_t packets_repeated = 0;
  std::uint32_t packets_dropped = 0;
  std::uint32_t packets_processed = 0;
  std::uint32_t packets_lost = 0;
  std::uint32_t rewinds = 0;
  std::uint32_t audio_voice = 0;
  std::uint32_t audio_voice_accelerated = 0;
  std::uint32_t audio_silence = 0;
  std::uint32_t audio_silence_accelerated = 0;
  std::uint32_t audio_lost = 0;
  std::uint32_t audio_lost_fec = 0;

  // (name, value) of every counter in declaration order, for dumps.
  std::array<std::pair<std::string_view, std::uint32_t>, 15> named() const;
};

// A packet to decode. `skipped`: this pop discarded the packet before it to catch up.
struct JitterPacket {
  ruvo_common::Bytes payload;
  bool skipped = false;
};
struct JitterSilence {};
// A loss inside a talk spurt; `next` is the following packet when the buffer holds it (its
// in-band FEC data reconstructs the lost one).
struct JitterLost {
  std::optional<ruvo_common::Bytes> next;
};
using JitterOutput = std::variant<JitterPacket, JitterSilence, JitterLost>;

class JitterBuffer {
 public:
  // Slots in the window; a slot is one block.
  static constexpr std::int32_t kMaxSlots = 100;
  // Empty pops after which the talk spurt ends and the next packet restarts the timeline.
  static constexpr std::int32_t kIdleRestartTicks = 18000;

  explicit JitterBuffer(std::optional<JitterLogger> logger = std::nullopt);

  // A buffer with a logger when VESK_JITTER_LOG names a directory (read once, here).
  static JitterBuffer from_environment();

  void push(JitterEntry entry);
  JitterOutput pop();

  const JitterCounters& counters() const { return counters_; }
  // Timestamp of the slot handed out last.
  std::int32_t playout_timestamp() const { return playout_timestamp_; }
  std::optional<std::int32_t> last_played_sequence_number() const { return last_played_seq_; }
  bool in_spurt() const { return in_spurt_; }
  // Number of slots currently held (empty ones included).
  std::size_t slot_count() const { return slots_.size(); }
  // The entry in slot `index` (0 is the next to be handed out), if any.
  const JitterEntry* slot(std::size_t index) const;
  bool has_logger() const { return logger_.has_value(); }

  // Target depth in blocks for a round-trip time.
  static std::int64_t depth_blocks(std::chrono::nanoseconds rtt);

 private:
  void store(std::size_t slot, JitterEntry&& entry);

  std::deque<std::optional<JitterEntry>> slots_;
  std::optional<JitterLogger> logger_;
  std::optional<std::int32_t> last_played_timestamp_;
  std::optional<std::int32_t> last_played_seq_;
  std::optional<std::int32_t> last_acceleration_time_;
  std::chrono::nanoseconds rtt_hint_{std::chrono::milliseconds(100)};
  JitterCounters counters_;
  std::int32_t playout_timestamp_ = 0;
  std::int32_t idle_time_ = kIdleRestartTicks;
  bool in_spurt_ = false;
};

}  // namespace zef::audio::jitter
