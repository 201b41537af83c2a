// libopus for the voice path: AudioEncoder turns one 20-ms block into one Opus packet with the
// numbering of the audio content (sequence number, 90 kHz timestamp, stream id), and
// DecoderState is the libopus decoder state with the decode modes the voice decoder needs
// (normal, in-band FEC, loss concealment). Both run at 48 kHz, 960 frames per packet; the
// decoder decodes in stereo, or packets coded in mono in mono when its blocks end up mixed down
// to mono anyway.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <ruvo_common/datagram/audio.hpp>
#include <ruvo_common/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <span>
#include <string>
#include <vector>
#include <zef/audio/block.hpp>

struct OpusEncoder;
struct OpusDecoder;

namespace zef::audio::opus {

// The failing libopus call and its error code; text "{call}: {opus_strerror(code)}".
class OpusError {
 public:
  OpusError(std::string call, int code);
  const std::string& call() const { return call_; }
  int code() const { return code_; }
  const std::string& text() const { return text_; }
  std::shared_ptr<const ruvo_common::ErrorCause> as_cause() const {
    return std::make_shared<const ruvo_common::ErrorCause>(text_);
  }
  friend bool operator==(const OpusError& a, const OpusError& b) {
    return a.call_ == b.call_ && a.code_ == b.code_;
  }

 private:
  std::string call_;
  int code_;
  std::string text_;
};

struct EncoderSettings {
  std::uint32_t packet_loss_perc = 15;
  // Bit/s. Values of 2^31 and more are refused: libopus would read them as negative codes.
  std::uint32_t bitrate = 32000;
  // Voice-over-IP application and voice signal; else general audio and music signal.
  bool application_voip = true;
};

inline constexpr std::size_t kMaxPacketBytes = 1270;

class AudioEncoder {
 public:
  [[nodiscard]] static std::expected<AudioEncoder, OpusError> create(
      const EncoderSettings& settings);
  AudioEncoder(AudioEncoder&&) noexcept;
  AudioEncoder& operator=(AudioEncoder&&) noexcept;
  ~AudioEncoder();

  // Encodes the block's 960 frames (stamping it before and after) and releases it: the audio
  // content of one packet, its end-of-spurt flag the block's silent flag. The sequence number
  // grows by 1 on success only; the timestamp is not touched.
  [[nodiscard]] std::expected<ruvo_common::datagram::audio::AudioContent, OpusError> encode(
      block::Block block);

  // Sorted keys: "is_silent", "opus", "sequence_number", "timestamp"; the numbers as signed
  // 32-bit values.
  ruvo_common::json::Value dump() const;

  std::uint32_t timestamp() const { return timestamp_; }
  // Wraps at 2^32.
  void advance_timestamp(std::uint32_t ticks) { timestamp_ += ticks; }
  std::uint32_t sequence_number() const { return sequence_number_; }
  std::uint32_t stream_id() const { return stream_id_; }
  bool silent() const { return silent_; }
  void set_silent(bool silent) { silent_ = silent; }

  // For tests of the numbering: sets the next sequence number and the timestamp.
  void set_numbering_for_test(std::uint32_t sequence_number, std::uint32_t timestamp) {
    sequence_number_ = sequence_number;
    timestamp_ = timestamp;
  }

 private:
  explicit AudioEncoder(OpusEncoder* state);

  struct Destroy {
    void operator()(OpusEncoder* s) const;
  };
  std::unique_ptr<OpusEncoder, Destroy> state_;
  std::uint32_t stream_id_ = 0;
  std::uint32_t timestamp_ = 0;
  std::uint32_t sequence_number_ = 0;
  std::unique_ptr<std::array<std::uint8_t, kMaxPacketBytes>> buffer_;
  bool silent_ = true;
};

// What a voice decoder's blocks become: stereo output, or mono (the mix-down of both channels).
enum class DecodeLayout { Stereo, Mono };

// The libopus decoder state of one voice decoder. Each decode asks for 960 frames straight into
// the block's array; a shorter packet leaves the rest of the block as it was (zero).
//
// With `DecodeLayout::Mono` the block ends up mixed down, so a packet coded in mono (libopus
// tells from its first byte) is decoded into one channel, spread to both sides: the same
// samples a stereo decode of it gives. A packet coded in stereo is decoded in stereo and mixed
// down later, exactly as for stereo output: libopus's own mix-down of a stereo stream differs
// from it (in its SILK and high bands). Each kind has its own libopus state; when the stream
// switches kind, the state taking over starts afresh and decodes the last eight packets
// first (their result thrown away), so that its memories carry on from the audio just played:
// one packet leaves the output 25 dB from the stereo decode's, eight 50 dB.
class DecoderState {
 public:
  [[nodiscard]] static std::expected<DecoderState, OpusError> create(
      DecodeLayout layout = DecodeLayout::Stereo);
  DecoderState(DecoderState&&) noexcept;
  DecoderState& operator=(DecoderState&&) noexcept;
  ~DecoderState();

  // An ordinary decode of `payload`.
  [[nodiscard]] std::expected<void, OpusError> decode(std::span<const std::uint8_t> payload,
                                                      block::Block& out);
  // Reconstructs the packet before `payload` from the redundancy it carries.
  [[nodiscard]] std::expected<void, OpusError> decode_fec(std::span<const std::uint8_t> payload,
                                                          block::Block& out);
  // Packet-loss concealment: no data.
  [[nodiscard]] std::expected<void, OpusError> conceal(block::Block& out);
  // Runs the state through the time of a discarded packet: a FEC decode of `payload` into a
  // scratch block whose result is thrown away.
  [[nodiscard]] std::expected<void, OpusError> run_through(std::span<const std::uint8_t> payload);

  // Whether the last decode went through the one-channel state (mono layout only).
  bool decoding_mono() const { return mono_active_; }

  // The "opus" object of the decoder dump: "bandwidth", "final_range", "gain",
  // "last_packet_duration", "pitch", "sample_rate"; null where the query fails.
  ruvo_common::json::Value dump() const;

 private:
  struct Destroy {
    void operator()(OpusDecoder* s) const;
  };
  using State = std::unique_ptr<OpusDecoder, Destroy>;

  DecoderState(State stereo, State mono);
  [[nodiscard]] std::expected<void, OpusError> run(const std::uint8_t* data, std::size_t size,
                                                   float* pcm, bool fec);
  // Picks the state for a packet (null: concealment) and hands over to it if need be.
  OpusDecoder* state_for(const std::uint8_t* data, std::size_t size);

  State state_;  // two channels
  State mono_;   // one channel; mono layout only
  bool mono_active_ = false;
  // The payloads of the last ordinary decodes, oldest first, from which a state taking over
  // starts.
  static constexpr std::size_t kPrimePackets = 8;
  std::array<std::vector<std::uint8_t>, kPrimePackets> recent_;
  std::size_t recent_count_ = 0;
  std::unique_ptr<float[]> scratch_;
};

// Dump texts of libopus values: "Auto", "Narrowband", ... "Fullband"; null for other codes.
ruvo_common::json::Value bandwidth_json(int bandwidth);

}  // namespace zef::audio::opus
