/*
 * Turns captured samples into serialized media datagrams for one local peer. push cuts samples
 * into blocks through the ingress resampler and queues them. pop drains the queue through the
 * effect pipeline and the Opus encoder until one packet is ready. It then decides whether
 * positions are due and writes a datagram carrying the positions and any audio packet. Positions
 * are kept sorted by channel; with an update interval they follow a clock-driven schedule, and
 * without one they are sent after each set or clear.
 */
#include <fmt/format.h>

#include <algorithm>
#include <zef/audio/pipeline/encoder.hpp>

namespace zef::audio::pipeline::encoder {

namespace json = ruvo_common::json;
using ruvo_common::position::Position;

namespace {

EncoderError opus_error(const opus::OpusError& e) {
  return EncoderError(EncoderErrorKind::Opus, e.text(), e.as_cause());
}

}  // namespace

std::expected<Encoder, EncoderError> Encoder::create(std::uint32_t peer_id,
                                                     const EncoderSettings& settings, Clock now) {
  // The rate is checked first, so an unsupported rate fails as SampleRate before the Opus encoder
  // is built.
  if (auto ok = resampler::check_rate(settings.sample_rate); !ok) {
    return std::unexpected(EncoderError(EncoderErrorKind::SampleRate, ok.error().text()));
  }
  auto opus = opus::AudioEncoder::create({.packet_loss_perc = settings.packet_loss_perc,
                                          .bitrate = settings.bitrate,
                                          .application_voip = settings.application_voip});
  if (!opus) return std::unexpected(opus_error(opus.error()));
  return Encoder(peer_id, settings, std::move(*opus), std::move(now));
}

Encoder::Encoder(std::uint32_t peer_id, const EncoderSettings& settings, opus::AudioEncoder opus,
                 Clock now)
    : ingress_(settings.sample_rate, settings.stereo),
      interval_(settings.position_update_interval
                    ? std::optional(std::clamp(*settings.position_update_interval,
                                               std::chrono::milliseconds(1),
                                               std::chrono::milliseconds(kMaxIntervalMs)))
                    : std::nullopt),
      opus_(std::move(opus)),
      pipeline_(Pipeline::create()),
      peer_id_(peer_id),
      now_(std::move(now)) {
  // The list starts with one entry, the origin position on a default channel.
  positions_[0] = Position::origin(ruvo_common::channel::Channel());
  position_count_ = 1;
  // Due at once: the first pop that finds a block sends the positions.
  if (interval_) deadline_ = now_();
}

void Encoder::push(std::span<const float> samples) {
  while (auto block = ingress_.step(samples)) queue_.push_back(std::move(*block));
}

std::expected<std::optional<std::size_t>, EncoderError> Encoder::pop(std::span<std::uint8_t> out) {
  // An empty queue returns nothing even when positions are due, so position updates only go out on
  // calls that find at least one queued block.
  if (queue_.empty()) return std::nullopt;

  std::optional<ruvo_common::datagram::audio::AudioContent> packet;
  // Blocks are taken until one yields a packet; blocks held back by the pipeline or dropped as
  // trailing silence are consumed without output, so the queue can run dry with no packet.
  while (!packet && !queue_.empty()) {
    block::Block next = std::move(queue_.front());
    queue_.pop_front();
    auto processed = pipeline_->process(std::move(next));
    if (!processed) {
      return std::unexpected(EncoderError(EncoderErrorKind::Pipeline, processed.error().text(),
                                          processed.error().cause()));
    }
    if (!processed->has_value()) continue;  // held back inside the chain
    block::Block b = std::move(**processed);
    // Advances for every block that leaves the pipeline, including silence that is then skipped.
    opus_.advance_timestamp(block::kTicksPerBlock);
    if (b.silent()) {
      if (opus_.silent()) continue;  // silence after the end of a spurt is not sent
      opus_.set_silent(true);        // the first silent block ends the spurt
    } else {
      opus_.set_silent(false);
    }
    auto encoded = opus_.encode(std::move(b));
    if (!encoded) return std::unexpected(opus_error(encoded.error()));
    packet = std::move(*encoded);
  }

  bool send_positions = false;
  const auto now = now_();
  // When due, the deadline moves by one interval, and if it still lags it restarts one interval
  // from now instead of catching up: interval 100 ms, deadline 0 and now 350 give 100, still
  // behind, so 450.
  if (interval_ && deadline_ <= now) {
    deadline_ += *interval_;
    if (deadline_ < now) deadline_ = now + *interval_;
    positions_changed_ = false;
    send_positions = true;
  } else {
    // Without a due interval, positions go out only if a set or clear flagged them, and the flag
    // is cleared either way.
    send_positions = std::exchange(positions_changed_, false);
  }
  if (!packet && !send_positions) return std::nullopt;

  auto written = write(out, packet ? &*packet : nullptr);
  if (!written) return std::unexpected(std::move(written.error()));
  return *written;
}

std::expected<void, EncoderError> Encoder::set_position(const Position& position) {
  auto begin = positions_.begin();
  auto end = begin + static_cast<std::ptrdiff_t>(position_count_);
  // Binary search depends on the entries staying sorted by channel; a matching channel is
  // overwritten, otherwise the position is inserted at its sorted place.
  auto it = std::lower_bound(
      begin, end, position.channel,
      [](const Position& p, ruvo_common::channel::Channel c) { return p.channel < c; });
  if (it != end && it->channel == position.channel) {
    *it = position;
  } else {
    // Only a new channel counts against kMaxPositions; updating an existing channel always
    // succeeds.
    if (position_count_ == kMaxPositions) {
      return std::unexpected(
          EncoderError(EncoderErrorKind::PositionLimit,
                       fmt::format("position limit reached ({})", kMaxPositions)));
    }
    // Shifts the tail up one slot to open a gap at it, keeping the order.
    std::move_backward(it, end, end + 1);
    *it = position;
    ++position_count_;
  }
  if (!interval_) positions_changed_ = true;
  return {};
}

void Encoder::clear_position(ruvo_common::channel::Channel channel) {
  auto begin = positions_.begin();
  auto end = begin + static_cast<std::ptrdiff_t>(position_count_);
  auto it = std::find_if(begin, end, [&](const Position& p) { return p.channel == channel; });
  if (it != end) {
    // Shifts the tail down over the removed entry, keeping the order; a channel that is absent
    // still flags a change when there is no interval.
    std::move(it + 1, end, it);
    --position_count_;
  }
  if (!interval_) positions_changed_ = true;
}

std::expected<std::size_t, EncoderError> Encoder::write(
    std::span<std::uint8_t> out, const ruvo_common::datagram::audio::AudioContent* content) const {
  namespace dg = ruvo_common::datagram;
  auto serialization_error = [](const dg::SerializationError& e) {
    return EncoderError(EncoderErrorKind::Serialization,
                        fmt::format("failed to encode packet; {}", e.text()), e.as_cause());
  };
  dg::MediaHeader header;
  header.peer_id = ruvo_common::api::PeerId(peer_id_);
  for (const Position& p : positions()) header.positions.push_back(p);
  const dg::Datagram datagram = content != nullptr
                                    ? dg::Datagram::make_audio(std::move(header), *content)
                                    : dg::Datagram::make_media(std::move(header));
  // The written length is out's size minus what remains in rest after serialize.
  std::span<std::uint8_t> rest = out;
  if (auto ok = datagram.serialize(rest); !ok) {
    return std::unexpected(serialization_error(ok.error()));
  }
  return out.size() - rest.size();
}

json::Value Encoder::dump() const {
  return json::Object{
      {"encoder", opus_.dump()},
      {"pipeline", pipeline_->dump()},
      {"queue",
       json::Object{{"entries", queue_.size()}, {"size", queue_.size() * block::kSamplesPerBlock}}},
      {"sample_rate", ingress_.sample_rate()},
      {"stereo", ingress_.stereo()},
  };
}

}  // namespace zef::audio::pipeline::encoder
