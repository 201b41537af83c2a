// Decoder: the receiving half of the audio engine, one per remote sender. Received media
// datagrams go in (the sender's channel positions are remembered, the audio content goes into
// the jitter buffer); PCM at the application's rate and layout comes out, each 20-ms block
// decoded, reconstructed or concealed by Opus and passed through the decoder's effect chain.
// Used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/position.hpp>
#include <span>
#include <string>
#include <vector>
#include <zef/audio/opus.hpp>
#include <zef/audio/opus/audio_decoder.hpp>
#include <zef/audio/pipeline.hpp>
#include <zef/audio/resampler.hpp>

namespace zef::audio::pipeline::decoder {

enum class DecoderErrorKind { Opus, Decode, Pipeline };
using DecoderError = ruvo_common::BasicError<DecoderErrorKind>;

// The Opus error's own text.
DecoderError opus_error(const opus::OpusError& error);
// "failed to decode packet; {}"
DecoderError decode_error(std::string_view inner);
// The pipeline error's own text.
DecoderError pipeline_error(const PipelineError& error);

class Decoder {
 public:
  // Largest number of channel positions a datagram carries.
  static constexpr std::size_t kMaxPositions = 12;

  // `sample_rate`: the application's output rate; `stereo`: interleaved stereo output, else
  // mono: the mix-down of the stereo decode (packets coded in mono are decoded in one channel,
  // which gives the same). Fails only when libopus cannot create its decoders.
  [[nodiscard]] static std::expected<Decoder, DecoderError> create(std::uint32_t sample_rate,
                                                                   bool stereo);

  // The body of one received datagram (from the kind byte on, without the session prefix):
  // parsed here, its Opus payload copied once. Returns whether the sender's channel positions
  // changed. A refused datagram changes nothing.
  [[nodiscard]] std::expected<bool, DecoderError> push(std::span<const std::uint8_t> body);
  // A datagram the room client has already parsed: its payload slice is kept as it is (shared,
  // not copied) and its header is not read again. A socket datagram is refused with "not a
  // media datagram"; other kinds change nothing.
  [[nodiscard]] std::expected<bool, DecoderError> push(
      const ruvo_common::datagram::Datagram& datagram);

  // Fills `output` completely (interleaved when stereo); returns whether it is silence. A
  // stereo request of an odd length ends in the middle of a frame: the frame's other half
  // starts the next request, so channels never swap. On an error the output is incomplete.
  [[nodiscard]] std::expected<bool, DecoderError> pop(std::span<float> output);

  // Bit c set for each channel c among the stored positions.
  std::uint64_t active_channels() const;

  // {"decoder", "pipeline", "sample_rate", "stereo"}, keys sorted.
  ruvo_common::json::Value dump() const;

  const std::shared_ptr<Pipeline>& pipeline() const { return pipeline_; }
  std::uint32_t peer_id() const { return peer_id_; }
  std::uint32_t ssrc_id() const { return ssrc_id_; }
  const std::vector<ruvo_common::position::Position>& positions() const { return positions_; }
  // The jitter buffer is not inside a talk spurt.
  bool is_silent() const;
  std::uint32_t sample_rate() const { return egress_.sample_rate(); }
  bool stereo() const { return egress_.stereo(); }

  const jitter::JitterBuffer& jitter_buffer() const;

 private:
  Decoder(opus::AudioDecoder&& audio, resampler::EgressResampler&& egress);

  opus::AudioDecoder audio_;
  resampler::EgressResampler egress_;
  std::shared_ptr<Pipeline> pipeline_;
  std::uint32_t peer_id_ = 0;
  std::uint32_t ssrc_id_ = 0;
  std::vector<ruvo_common::position::Position> positions_;
};

}  // namespace zef::audio::pipeline::decoder
