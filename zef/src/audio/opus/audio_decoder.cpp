/*
 * Turns packets held in a jitter buffer into decoded audio blocks, one block per pop. Construction
 * builds a decoder state for the requested layout and pairs it with either a caller-supplied
 * jitter buffer or one built from the environment. If the state cannot be built, its error is
 * returned and no decoder is made. Each pop takes the jitter buffer's next answer and sends it to
 * decoding, forward error correction, concealment or silence. dump reports the buffer's counters
 * and playout position alongside the state's own dump.
 */
#include <type_traits>
#include <variant>
#include <zef/audio/opus/audio_decoder.hpp>

namespace zef::audio::opus {

namespace json = ruvo_common::json;

std::expected<AudioDecoder, OpusError> AudioDecoder::create(DecodeLayout layout) {
  auto state = DecoderState::create(layout);
  if (!state) return std::unexpected(std::move(state.error()));
  return AudioDecoder(jitter::JitterBuffer::from_environment(), std::move(*state));
}

std::expected<AudioDecoder, OpusError> AudioDecoder::create(jitter::JitterBuffer buffer,
                                                            DecodeLayout layout) {
  auto state = DecoderState::create(layout);
  if (!state) return std::unexpected(std::move(state.error()));
  return AudioDecoder(std::move(buffer), std::move(*state));
}

std::expected<block::Block, OpusError> AudioDecoder::pop() {
  block::Block block;
  auto answer = jitter_.pop();
  // A default-constructed expected<void> holds a value, so the silent branch, which never assigns
  // it, falls through to return the silent block.
  std::expected<void, OpusError> decoded;
  if (auto* packet = std::get_if<jitter::JitterPacket>(&answer)) {
    if (packet->skipped) {
      // The packet before this one was discarded: run the state through its time first.
      decoded = state_.run_through(packet->payload.span());
      if (!decoded) return std::unexpected(std::move(decoded.error()));
    }
    decoded = state_.decode(packet->payload.span(), block);
  } else if (auto* lost = std::get_if<jitter::JitterLost>(&answer)) {
    // A lost packet whose following packet is already at hand is recovered from that packet's FEC
    // data; without one, the state conceals the gap.
    decoded = lost->next ? state_.decode_fec(lost->next->span(), block) : state_.conceal(block);
  } else {
    // Neither a packet nor a loss: the block is marked silent and nothing is decoded.
    block.set_silent(true);
  }
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return block;
}

json::Value AudioDecoder::dump() const {
  json::Object counters;
  for (const auto& [name, value] : jitter_.counters().named()) {
    counters.emplace_back(std::string(name), json::Value(value));
  }
  const auto seq = jitter_.last_played_sequence_number();
  return json::Object{
      {"is_silent", !jitter_.in_spurt()},
      {"jitter_buffer", json::sorted_unique(std::move(counters))},
      {"opus", state_.dump()},
      {"sequence_number", seq ? json::Value(*seq) : json::Value(nullptr)},
      {"timestamp", json::Value(jitter_.playout_timestamp())},
  };
}

}  // namespace zef::audio::opus
