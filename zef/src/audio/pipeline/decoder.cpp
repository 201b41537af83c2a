/*
 * Receives datagrams from one remote peer and produces output samples at the caller's rate. push
 * decodes the bytes into a datagram and records the peer id and positions it carries. For audio
 * datagrams it also hands the payload to the jitter buffer inside the Opus audio decoder. pop lets
 * the egress resampler pull blocks on demand: each block is popped from the audio decoder and run
 * through the effect pipeline, and any failure comes back as text. The free error builders wrap
 * lower errors with a kind and a cause.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/msgpack/reader.hpp>
#include <utility>
#include <zef/audio/pipeline/decoder.hpp>

namespace zef::audio::pipeline::decoder {
namespace {

namespace datagram = ruvo_common::datagram;
using ruvo_common::json::Object;
using ruvo_common::json::Value;

// The error type of the egress source: the text of whatever failed below the decoder.
struct SourceError {
  std::string text;
  // Implicit so a resampler::Error converts to this type without a cast.
  SourceError(const resampler::Error& e) : text(e.text()) {}  // NOLINT: implicit by design
  explicit SourceError(std::string t) : text(std::move(t)) {}
};

// Fixed round-trip hint attached to every jitter entry pushed below.
constexpr auto kRttHint = std::chrono::milliseconds(100);

// True only when both spans have the same length and equal elements in the same order.
bool same_positions(std::span<const ruvo_common::position::Position> a,
                    std::span<const ruvo_common::position::Position> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

DecoderError opus_error(const opus::OpusError& error) {
  return DecoderError(DecoderErrorKind::Opus, error.text(), error.as_cause());
}
DecoderError decode_error(std::string_view inner) {
  // The inner text appears both in the formatted message and as the cause.
  return DecoderError(DecoderErrorKind::Decode, fmt::format("failed to decode packet; {}", inner),
                      std::make_shared<const ruvo_common::ErrorCause>(std::string(inner)));
}
DecoderError pipeline_error(const PipelineError& error) {
  return DecoderError(DecoderErrorKind::Pipeline, error.text(), error.as_cause());
}

Decoder::Decoder(opus::AudioDecoder&& audio, resampler::EgressResampler&& egress)
    : audio_(std::move(audio)), egress_(std::move(egress)), pipeline_(Pipeline::create()) {}

// The resampler is built first; only the Opus decoder creation can fail, and its layout follows
// the stereo flag of the output.
std::expected<Decoder, DecoderError> Decoder::create(std::uint32_t sample_rate, bool stereo) {
  resampler::EgressResampler egress(sample_rate, stereo);
  auto audio =
      opus::AudioDecoder::create(stereo ? opus::DecodeLayout::Stereo : opus::DecodeLayout::Mono);
  if (!audio) return std::unexpected(opus_error(audio.error()));
  return Decoder(std::move(*audio), std::move(egress));
}

std::expected<bool, DecoderError> Decoder::push(std::span<const std::uint8_t> body) {
  // A reader over the caller's bytes: the Opus payload read out of it is copied, once.
  ruvo_common::msgpack::Reader reader(body);
  auto header = datagram::DatagramHeader::deserialize(reader);
  if (!header) return std::unexpected(decode_error(header.error().text()));
  auto read = datagram::Datagram::deserialize(std::move(*header), reader);
  if (!read) return std::unexpected(decode_error(read.error().text()));
  // Delegates to the datagram overload, so both entry points share its kind checks.
  return push(*read);
}

std::expected<bool, DecoderError> Decoder::push(const datagram::Datagram& datagram) {
  const datagram::Datagram* read = &datagram;
  // Socket datagrams are an error and Other is ignored with false; Media and Audio both update
  // peer id and positions, and only Audio also feeds the jitter buffer.
  switch (read->kind) {
    case datagram::Kind::Socket:
      return std::unexpected(decode_error("not a media datagram"));
    case datagram::Kind::Other:
      return false;
    case datagram::Kind::Media:
    case datagram::Kind::Audio:
      break;
  }
  const auto& media = read->media;
  // Compared before the assign below overwrites positions_, so the result says whether this
  // datagram changed them; a first datagram with no positions returns false, since both lists are
  // empty.
  const bool changed = !same_positions(media.positions.span(), positions_);
  peer_id_ = media.peer_id.value;
  positions_.assign(media.positions.begin(), media.positions.end());
  if (read->kind == datagram::Kind::Audio) {
    const auto& content = read->audio;
    ssrc_id_ = content.ssrc_id;
    jitter::JitterEntry entry;
    entry.ssrc_id = content.ssrc_id;
    entry.sequence_number = static_cast<std::int32_t>(content.sequence_number);
    entry.time_point = static_cast<std::int32_t>(content.timestamp);
    entry.payload = content.payload;
    entry.is_end_of_spurt = content.is_end_of_spurt;
    entry.full_rtt_hint = kRttHint;
    audio_.jitter_buffer().push(std::move(entry));
  }
  return changed;
}

std::expected<bool, DecoderError> Decoder::pop(std::span<float> output) {
  // The resampler calls this for each block it needs; failures from the audio decoder or the
  // pipeline are reduced to their text as a SourceError.
  auto source = [this]() -> std::expected<std::optional<block::Block>, SourceError> {
    auto block = audio_.pop();
    if (!block) return std::unexpected(SourceError(block.error().text()));
    auto out = pipeline_->process(std::move(*block));
    if (!out) return std::unexpected(SourceError(out.error().text()));
    return std::move(*out);
  };
  // The resampler reports whether the output it filled is silent, or the SourceError that stopped
  // it.
  auto silent = egress_.process(source, output);
  if (!silent) return std::unexpected(decode_error(silent.error().text));
  return *silent;
}

std::uint64_t Decoder::active_channels() const {
  std::uint64_t mask = 0;
  // Each position sets bit channel % 64, so channels 3 and 67 both set bit 3 (mask 0x8).
  for (const auto& p : positions_) mask |= std::uint64_t{1} << (p.channel.value() % 64);
  return mask;
}

// Silent whenever the jitter buffer is outside a talk spurt.
bool Decoder::is_silent() const { return !audio_.jitter_buffer().in_spurt(); }

const jitter::JitterBuffer& Decoder::jitter_buffer() const { return audio_.jitter_buffer(); }

Value Decoder::dump() const {
  // Keys in ascending byte order.
  return Value(Object{{"decoder", audio_.dump()},
                      {"pipeline", pipeline_->dump()},
                      {"sample_rate", Value(egress_.sample_rate())},
                      {"stereo", Value(egress_.stereo())}});
}

}  // namespace zef::audio::pipeline::decoder
