/*
 * Reorders incoming voice packets into a deque of playout slots, one per kTicksPerBlock ticks, and
 * each pop hands out one block as voice, silence or loss. push places an entry by its signed
 * wrapping distance from playout_timestamp_, the timestamp of the last slot handed out, so slot 0
 * is one block later. From there it rewinds for late packets, drops duplicates, and shifts the
 * window forward for early ones. pop advances playout_timestamp_ by one block and skips blocks
 * when the queue runs deeper than the RTT-based target. It also tracks the idle time that push
 * uses to restart the timeline after long silence. An optional logger sees every push and pop.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <zef/audio/jitter/buffer.hpp>

namespace zef::audio::jitter {
namespace {

// This is compared against playout time since last_acceleration_time_, so at most one voice block
// is skipped per span.
constexpr std::int32_t kAccelerationPauseTicks = 9000;  // 100 ms between discarded packets

}  // namespace

// Pairs each counter with a fixed name in a fixed order; the array size 15 must equal the number
// of entries listed.
std::array<std::pair<std::string_view, std::uint32_t>, 15> JitterCounters::named() const {
  return {{{"packets_seen", packets_seen},
           {"packets_invalid", packets_invalid},
           {"packets_too_late", packets_too_late},
           {"packets_too_early", packets_too_early},
           {"packets_repeated", packets_repeated},
           {"packets_dropped", packets_dropped},
           {"packets_processed", packets_processed},
           {"packets_lost", packets_lost},
           {"rewinds", rewinds},
           {"audio_voice", audio_voice},
           {"audio_voice_accelerated", audio_voice_accelerated},
           {"audio_silence", audio_silence},
           {"audio_silence_accelerated", audio_silence_accelerated},
           {"audio_lost", audio_lost},
           {"audio_lost_fec", audio_lost_fec}}};
}

JitterBuffer::JitterBuffer(std::optional<JitterLogger> logger) : logger_(std::move(logger)) {}

JitterBuffer JitterBuffer::from_environment() {
  return JitterBuffer(JitterLogger::from_environment());
}

// Turns a round-trip time into a target depth in blocks. The seconds are multiplied by 180,
// rounded up and clamped to [0, INT32_MAX], then two blocks' worth of ticks are added and the
// total is divided down; for example, a zero RTT gives exactly 2.
std::int64_t JitterBuffer::depth_blocks(std::chrono::nanoseconds rtt) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(rtt);
  double seconds =
      static_cast<double>(secs.count()) + static_cast<double>((rtt - secs).count()) / 1e9;
  double f = std::ceil(std::max(0.0, seconds * 1800.0 * 0.1));
  // Saturating conversion to 32 bits; NaN gives 0.
  std::int64_t frames = 0;
  if (f >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    frames = std::numeric_limits<std::int32_t>::max();
  } else if (f > 0) {
    frames = static_cast<std::int64_t>(f);
  }
  return (frames + 2 * kTicksPerBlock) / kTicksPerBlock;
}

// Returns null both past the end of the deque and for an empty slot.
const JitterEntry* JitterBuffer::slot(std::size_t index) const {
  if (index >= slots_.size() || !slots_[index]) return nullptr;
  return &*slots_[index];
}

// Grows the deque with empty slots up to the given index, so gaps before a packet stay as nullopt.
void JitterBuffer::store(std::size_t slot, JitterEntry&& entry) {
  if (slots_.size() <= slot) slots_.resize(slot + 1);
  slots_[slot] = std::move(entry);
}

void JitterBuffer::push(JitterEntry entry) {
  ++counters_.packets_seen;
  // The latest hint sets the depth for this push and for every pop that follows.
  rtt_hint_ = entry.full_rtt_hint;
  if (logger_) logger_->push(entry);

  const std::int32_t t = entry.time_point;
  const std::int64_t q = depth_blocks(rtt_hint_);
  // After enough silence with nothing queued, the timeline restarts q blocks before this packet.
  // The packet then lands in slot q-1 and plays on the q-th pop. Clearing last_played_timestamp_
  // keeps the late check below from rejecting it.
  if (slots_.empty() && idle_time_ >= kIdleRestartTicks) {
    playout_timestamp_ = wrapping_add(t, -q * kTicksPerBlock);
    last_played_timestamp_.reset();
  }

  // Signed distance on the 32-bit circle, so a stream crossing 2^31 or 2^32 stays in order.
  const std::int32_t d = wrapping_distance(t, playout_timestamp_);
  // A timestamp that is off a block boundary of the current timeline cannot fit any slot.
  if (d % kTicksPerBlock != 0) {
    ++counters_.packets_invalid;
    return;
  }
  // n is 1 for slot 0; an n of 0 or less means that slot's turn has passed.
  const std::int64_t n = d / kTicksPerBlock;
  const auto count = static_cast<std::int64_t>(slots_.size());

  if (n <= 0) {  // its slot was already handed out
    // A rewind needs 1-n new front slots and is refused if the queue would then exceed kMaxSlots.
    if (count - n + 1 > kMaxSlots) {
      ++counters_.packets_too_late;
    } else if (last_played_timestamp_ && wrapping_distance(*last_played_timestamp_, t) >= 0) {
      ++counters_.packets_too_late;
    } else {
      // Example: n = -1 inserts two empty slots and moves playout back two blocks, so the entry's
      // n becomes 1 and it sits in slot 0.
      const std::int64_t extra = 1 - n;
      slots_.insert(slots_.begin(), static_cast<std::size_t>(extra), std::nullopt);
      playout_timestamp_ = wrapping_add(playout_timestamp_, -extra * kTicksPerBlock);
      ++counters_.rewinds;
      slots_[0] = std::move(entry);
    }
    return;
  }

  // Inside the window the entry goes in slot n-1; if that slot is occupied, the first copy wins.
  if (n <= kMaxSlots) {
    const auto g = static_cast<std::size_t>(n - 1);
    if (g < slots_.size() && slots_[g]) {
      ++counters_.packets_repeated;
      return;
    }
    store(g, std::move(entry));
    return;
  }

  // Beyond the window: move it forward so that the entry lands in the last slot.
  const auto k = static_cast<std::size_t>(std::min(count, n - kMaxSlots));
  slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(k));
  counters_.packets_dropped += static_cast<std::uint32_t>(k);
  std::int64_t e = 0;
  // Empty slots left at the front after the cut are removed too, and e counts them.
  while (!slots_.empty() && !slots_.front()) {
    slots_.pop_front();
    ++e;
  }
  // Example: with an empty queue and n = kMaxSlots + 3, nothing is erased and playout moves three
  // blocks, so the entry's n becomes kMaxSlots.
  playout_timestamp_ = wrapping_add(playout_timestamp_, (n - kMaxSlots + e) * kTicksPerBlock);
  ++counters_.packets_too_early;
  // Each of the e extra empty slots moved the timeline one more block, so the target index drops
  // by e.
  store(static_cast<std::size_t>(kMaxSlots - 1 - e), std::move(entry));
}

JitterOutput JitterBuffer::pop() {
  const std::int64_t q = depth_blocks(rtt_hint_);
  bool skipped = false;

  const auto count = static_cast<std::int64_t>(slots_.size());
  // More than three blocks above target depth, an empty front slot is dropped straight away, with
  // no pause limit.
  if (count > q + 3) {
    if (!slots_.front()) {
      slots_.pop_front();
      playout_timestamp_ = wrapping_add(playout_timestamp_, kTicksPerBlock);
      ++counters_.audio_silence_accelerated;
    } else if (count > q + 5 && (!last_acceleration_time_ ||
                                 wrapping_distance(playout_timestamp_, *last_acceleration_time_) >=
                                     kAccelerationPauseTicks)) {
      slots_.pop_front();
      playout_timestamp_ = wrapping_add(playout_timestamp_, kTicksPerBlock);
      last_acceleration_time_ = playout_timestamp_;
      ++counters_.audio_voice_accelerated;
      skipped = true;
    }
  }

  // Advances to the timestamp of the slot about to be popped, and that is the value logged.
  playout_timestamp_ = wrapping_add(playout_timestamp_, kTicksPerBlock);
  if (logger_) logger_->pop(playout_timestamp_);

  std::optional<JitterEntry> front;
  if (!slots_.empty()) {
    front = std::move(slots_.front());
    slots_.pop_front();
  }

  if (front) {
    idle_time_ = 0;
    // An entry marked end of spurt makes later empty slots count as silence rather than loss.
    in_spurt_ = !front->is_end_of_spurt;
    ++counters_.packets_processed;
    last_played_timestamp_ = front->time_point;
    if (last_played_seq_) {
      // This is the sequence gap since the last played packet; a gap of 1 or less, such as a
      // repeat or reordering, adds no losses.
      const std::int32_t gap = wrapping_distance(front->sequence_number, *last_played_seq_);
      if (gap > 1) counters_.packets_lost += static_cast<std::uint32_t>(gap - 1);
    }
    last_played_seq_ = front->sequence_number;
    ++counters_.audio_voice;
    return JitterPacket{std::move(front->payload), skipped};
  }

  // Saturates: an idle time that wrapped negative after hours of silence would stop the
  // next packet from restarting the timeline.
  idle_time_ = idle_time_ > std::numeric_limits<std::int32_t>::max() - kTicksPerBlock
                   ? std::numeric_limits<std::int32_t>::max()
                   : idle_time_ + kTicksPerBlock;
  // Past the idle limit an empty slot is silence; push restarts the timeline once idle_time_
  // reaches kIdleRestartTicks with nothing queued.
  if (idle_time_ > kIdleRestartTicks) {
    in_spurt_ = false;
    ++counters_.audio_silence;
    return JitterSilence{};
  }
  // Within the idle limit, an empty slot is silence if the last packet ended its spurt, and loss
  // otherwise.
  if (!in_spurt_) {
    ++counters_.audio_silence;
    return JitterSilence{};
  }
  ++counters_.audio_lost;
  // If the next slot already holds a packet, its payload is returned so the block can be rebuilt
  // from that packet's FEC data.
  if (!slots_.empty() && slots_.front()) {
    ++counters_.audio_lost_fec;
    return JitterLost{slots_.front()->payload};
  }
  return JitterLost{};
}

}  // namespace zef::audio::jitter
