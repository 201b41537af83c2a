// AudioDecoder: the jitter buffer of one remote sender and the libopus decoder state behind it.
// Every 20 ms of output it asks the buffer for the next slot and turns the answer into one
// block: a packet decoded, a lost packet rebuilt from the in-band FEC of the packet after it,
// a loss concealed, or a block of silence.
#pragma once

#include <expected>
#include <ruvo_common/json/value.hpp>
#include <zef/audio/block.hpp>
#include <zef/audio/jitter/buffer.hpp>
#include <zef/audio/opus.hpp>

namespace zef::audio::opus {

class AudioDecoder {
 public:
  // Creates the libopus decoder, then the jitter buffer, which reads VESK_JITTER_LOG (once).
  // `layout`: the output the blocks are for (mono output decodes packets coded in mono in one
  // channel).
  [[nodiscard]] static std::expected<AudioDecoder, OpusError> create(
      DecodeLayout layout = DecodeLayout::Stereo);
  // The same with a given buffer (tests, or a logger chosen by the caller).
  [[nodiscard]] static std::expected<AudioDecoder, OpusError> create(
      jitter::JitterBuffer buffer, DecodeLayout layout = DecodeLayout::Stereo);

  // The next 20 ms. A decode failure returns the Opus error; the buffer has moved on anyway.
  [[nodiscard]] std::expected<block::Block, OpusError> pop();

  jitter::JitterBuffer& jitter_buffer() { return jitter_; }
  const jitter::JitterBuffer& jitter_buffer() const { return jitter_; }

  // {"is_silent", "jitter_buffer": the 15 counters, "opus", "sequence_number" (null before the
  // first packet), "timestamp"}, keys sorted; numbers of the voice path as signed 32-bit.
  ruvo_common::json::Value dump() const;

 private:
  AudioDecoder(jitter::JitterBuffer&& jitter, DecoderState&& state)
      : jitter_(std::move(jitter)), state_(std::move(state)) {}

  jitter::JitterBuffer jitter_;
  DecoderState state_;
};

}  // namespace zef::audio::opus
