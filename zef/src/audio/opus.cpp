/*
 * Wraps libopus at the block's sample rate, channel count and frame count. AudioEncoder turns a
 * Block into an AudioContent packet carrying a stream id, timestamp and sequence number.
 * DecoderState writes decoded payloads into a Block, with FEC recovery and concealment. In the
 * mono layout, DecoderState also keeps a one-channel decoder and picks one of the two per packet
 * by its channel count, re-priming the decoder that takes over with recently decoded packets.
 * libopus failures come back as OpusError values inside std::expected, and both types can dump
 * their libopus settings as JSON.
 */
#include <fmt/format.h>
#include <opus/opus.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ruvo_common/random.hpp>
#include <zef/audio/opus.hpp>

namespace zef::audio::opus {

namespace json = ruvo_common::json;

namespace {

// Frames per channel in one block; every encode and decode call works on exactly this many.
constexpr int kFrames = static_cast<int>(block::kFramesPerBlock);

// Four random bytes are assembled little-endian into one value.
std::uint32_t random_u32() {
  std::array<std::uint8_t, 4> bytes{};
  ruvo_common::random::fill_bytes(bytes);
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// 2^32 wrap-around numbers shown as the signed 32-bit values the receiving side compares.
std::int32_t as_signed(std::uint32_t v) { return static_cast<std::int32_t>(v); }

json::Value signal_json(int signal) {
  switch (signal) {
    case OPUS_AUTO:
      return "Auto";
    case OPUS_SIGNAL_VOICE:
      return "Voice";
    case OPUS_SIGNAL_MUSIC:
      return "Music";
    default:
      return nullptr;
  }
}

json::Value bitrate_json(int bitrate) {
  switch (bitrate) {
    case OPUS_AUTO:
      return "Auto";
    case OPUS_BITRATE_MAX:
      return "Max";
    default:
      // Ordinary rates appear as Bits(n), for example Bits(32000).
      return fmt::format("Bits({})", bitrate);
  }
}

// Runs one get request; null when libopus refuses it.
template <class Ctl, class Map>
json::Value query(Ctl&& ctl, Map&& map) {
  opus_int32 v = 0;
  // The ctl callable writes through the pointer, and map runs only when the request succeeded.
  if (ctl(&v) != OPUS_OK) return nullptr;
  return map(v);
}

json::Value as_int(opus_int32 v) { return v; }
json::Value as_bool(opus_int32 v) { return v != 0; }

}  // namespace

// Keeps the failing call's name and the libopus code; the text adds opus_strerror's message.
OpusError::OpusError(std::string call, int code)
    : call_(std::move(call)),
      code_(code),
      text_(fmt::format("{}: {}", call_, opus_strerror(code))) {}

json::Value bandwidth_json(int bandwidth) {
  switch (bandwidth) {
    case OPUS_AUTO:
      return "Auto";
    case OPUS_BANDWIDTH_NARROWBAND:
      return "Narrowband";
    case OPUS_BANDWIDTH_MEDIUMBAND:
      return "Mediumband";
    case OPUS_BANDWIDTH_WIDEBAND:
      return "Wideband";
    case OPUS_BANDWIDTH_SUPERWIDEBAND:
      return "Superwideband";
    case OPUS_BANDWIDTH_FULLBAND:
      return "Fullband";
    default:
      return nullptr;
  }
}

void AudioEncoder::Destroy::operator()(OpusEncoder* s) const { opus_encoder_destroy(s); }

// The packet buffer of kMaxPacketBytes is allocated once per encoder and reused by every encode.
AudioEncoder::AudioEncoder(OpusEncoder* state)
    : state_(state), buffer_(std::make_unique<std::array<std::uint8_t, kMaxPacketBytes>>()) {}
AudioEncoder::AudioEncoder(AudioEncoder&&) noexcept = default;
AudioEncoder& AudioEncoder::operator=(AudioEncoder&&) noexcept = default;
AudioEncoder::~AudioEncoder() = default;

std::expected<AudioEncoder, OpusError> AudioEncoder::create(const EncoderSettings& settings) {
  int rc = OPUS_OK;
  const int application =
      settings.application_voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO;
  OpusEncoder* raw = opus_encoder_create(static_cast<opus_int32>(block::kSampleRate),
                                         static_cast<int>(block::kChannels), application, &rc);
  // Nothing owns the state yet, so a failed create frees it here.
  if (raw == nullptr || rc != OPUS_OK) {
    if (raw != nullptr) opus_encoder_destroy(raw);
    return std::unexpected(OpusError("opus_encoder_create", rc));
  }
  // From here on the encoder owns the state, so every early return below frees it.
  AudioEncoder encoder(raw);
  OpusEncoder* st = encoder.state_.get();

  // libopus before 1.5 knows no FEC mode 2; fall back to mode 1.
  rc = opus_encoder_ctl(st, OPUS_SET_INBAND_FEC(2));
  if (rc != OPUS_OK) rc = opus_encoder_ctl(st, OPUS_SET_INBAND_FEC(1));
  if (rc != OPUS_OK) return std::unexpected(OpusError("opus_encoder_ctl(OPUS_SET_INBAND_FEC)", rc));
  // A VBR setting of 0 selects constant bitrate.
  if (rc = opus_encoder_ctl(st, OPUS_SET_VBR(0)); rc != OPUS_OK) {
    return std::unexpected(OpusError("opus_encoder_ctl(OPUS_SET_VBR)", rc));
  }
  if (rc = opus_encoder_ctl(st, OPUS_SET_VBR_CONSTRAINT(0)); rc != OPUS_OK) {
    return std::unexpected(OpusError("opus_encoder_ctl(OPUS_SET_VBR_CONSTRAINT)", rc));
  }
  // Percentages above 100 fail as OPUS_BAD_ARG under this call's name without ever reaching
  // libopus.
  rc = settings.packet_loss_perc > 100
           ? OPUS_BAD_ARG
           : opus_encoder_ctl(
                 st, OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(settings.packet_loss_perc)));
  if (rc != OPUS_OK) {
    return std::unexpected(OpusError("opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC)", rc));
  }
  // A rate of 2^31 or more would reach libopus as a negative number, two of which are the
  // AUTO and MAX codes: refuse it instead of letting it wrap.
  rc = settings.bitrate > static_cast<std::uint32_t>(INT32_MAX)
           ? OPUS_BAD_ARG
           : opus_encoder_ctl(st, OPUS_SET_BITRATE(static_cast<opus_int32>(settings.bitrate)));
  if (rc != OPUS_OK) return std::unexpected(OpusError("opus_encoder_ctl(OPUS_SET_BITRATE)", rc));
  rc = opus_encoder_ctl(
      st, OPUS_SET_SIGNAL(settings.application_voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC));
  if (rc != OPUS_OK) return std::unexpected(OpusError("opus_encoder_ctl(OPUS_SET_SIGNAL)", rc));

  // Each of the three counters starts at its own random 32-bit value.
  encoder.stream_id_ = random_u32();
  encoder.timestamp_ = random_u32();
  encoder.sequence_number_ = random_u32();
  encoder.silent_ = true;
  return encoder;
}

std::expected<ruvo_common::datagram::audio::AudioContent, OpusError> AudioEncoder::encode(
    block::Block block) {
  // Stamps taken right before and after opus_encode_float bracket the encode on the block's
  // timeline.
  block.add_qos_timestamp();
  const opus_int32 n = opus_encode_float(state_.get(), block.samples().data(), kFrames,
                                         buffer_->data(), static_cast<opus_int32>(buffer_->size()));
  // A negative result is a libopus error code; otherwise n is the packet length in bytes.
  if (n < 0) return std::unexpected(OpusError("opus_encode_float", n));
  block.add_qos_timestamp();
  ruvo_common::datagram::audio::AudioContent content;
  // The content owns its payload (a shared buffer): one small copy out of the packet buffer.
  content.payload = ruvo_common::Bytes::copy_from(
      std::span<const std::uint8_t>(buffer_->data(), static_cast<std::size_t>(n)));
  // Each packet takes the current sequence number, and the unsigned counter wraps at 2^32.
  content.sequence_number = sequence_number_++;
  content.timestamp = timestamp_;
  content.ssrc_id = stream_id_;
  // The receiving jitter buffer reads this flag to count the empty slots that follow as silence
  // rather than loss.
  content.is_end_of_spurt = block.silent();
  return content;
}

json::Value AudioEncoder::dump() const {
  OpusEncoder* st = state_.get();
  // get builds, for each request code, a callable that query invokes with its output pointer.
  auto get = [st](int request) {
    return [st, request](opus_int32* v) { return opus_encoder_ctl(st, request, v); };
  };
  opus_uint32 range = 0;
  json::Object opus{
      {"bandwidth", query(get(OPUS_GET_BANDWIDTH_REQUEST), bandwidth_json)},
      {"bitrate", query(get(OPUS_GET_BITRATE_REQUEST), bitrate_json)},
      {"final_range", opus_encoder_ctl(st, OPUS_GET_FINAL_RANGE(&range)) == OPUS_OK
                          ? json::Value(range)
                          : json::Value(nullptr)},
      {"inband_fec", query(get(OPUS_GET_INBAND_FEC_REQUEST), as_int)},
      {"lookahead", query(get(OPUS_GET_LOOKAHEAD_REQUEST), as_int)},
      {"packet_loss_perc", query(get(OPUS_GET_PACKET_LOSS_PERC_REQUEST), as_int)},
      {"sample_rate", query(get(OPUS_GET_SAMPLE_RATE_REQUEST), as_int)},
      {"signal", query(get(OPUS_GET_SIGNAL_REQUEST), signal_json)},
      {"vbr", query(get(OPUS_GET_VBR_REQUEST), as_bool)},
      {"vbr_constraint", query(get(OPUS_GET_VBR_CONSTRAINT_REQUEST), as_bool)},
  };
  return json::Object{
      {"is_silent", silent_},
      {"opus", std::move(opus)},
      {"sequence_number", as_signed(sequence_number_)},
      {"timestamp", as_signed(timestamp_)},
  };
}

void DecoderState::Destroy::operator()(OpusDecoder* s) const { opus_decoder_destroy(s); }

// scratch_ holds one block of samples for priming and for run_through, whose output is never used.
DecoderState::DecoderState(State stereo, State mono)
    : state_(std::move(stereo)),
      mono_(std::move(mono)),
      scratch_(std::make_unique<float[]>(block::kSamplesPerBlock)) {}
DecoderState::DecoderState(DecoderState&&) noexcept = default;
DecoderState& DecoderState::operator=(DecoderState&&) noexcept = default;
DecoderState::~DecoderState() = default;

// A decoder with the block's channel count is always made, and a second, mono decoder only for
// DecodeLayout::Mono.
std::expected<DecoderState, OpusError> DecoderState::create(DecodeLayout layout) {
  auto make = [](int channels) -> std::expected<State, OpusError> {
    int rc = OPUS_OK;
    State raw(opus_decoder_create(static_cast<opus_int32>(block::kSampleRate), channels, &rc));
    // Wrapping the result in State first means a state returned alongside an error code is still
    // freed.
    if (raw == nullptr || rc != OPUS_OK) {
      return std::unexpected(OpusError("opus_decoder_create", rc));
    }
    return raw;
  };
  auto stereo = make(static_cast<int>(block::kChannels));
  if (!stereo) return std::unexpected(std::move(stereo.error()));
  State mono;
  if (layout == DecodeLayout::Mono) {
    auto one = make(1);
    if (!one) return std::unexpected(std::move(one.error()));
    mono = std::move(*one);
  }
  return DecoderState(std::move(*stereo), std::move(mono));
}

OpusDecoder* DecoderState::state_for(const std::uint8_t* data, std::size_t size) {
  // Without a mono decoder, every call uses the main state.
  if (!mono_) return state_.get();
  // Concealment, and a packet libopus cannot read, stay with the state in use.
  bool mono = mono_active_;
  if (data != nullptr && size > 0) {
    // Any other result, such as an error code, keeps the current choice.
    const int channels = opus_packet_get_nb_channels(data);
    if (channels == 1 || channels == 2) mono = channels == 1;
  }
  OpusDecoder* next = mono ? mono_.get() : state_.get();
  if (mono != mono_active_) {
    // The state taking over last ran when the stream was of its kind; start it afresh from
    // the packets just played instead (their result is thrown away).
    opus_decoder_ctl(next, OPUS_RESET_STATE);
    // Replays the newest recent_count_ packets oldest first from the tail of recent_; with
    // kPrimePackets 4 and recent_count_ 2, that would be indices 2 and 3.
    for (std::size_t i = kPrimePackets - recent_count_; i < kPrimePackets; ++i) {
      // It decoded once already; should it fail now, the state just starts from less.
      [[maybe_unused]] const int primed =
          opus_decode_float(next, recent_[i].data(), static_cast<opus_int32>(recent_[i].size()),
                            scratch_.get(), kFrames, 0);
    }
    mono_active_ = mono;
  }
  return next;
}

std::expected<void, OpusError> DecoderState::run(const std::uint8_t* data, std::size_t size,
                                                 float* pcm, bool fec) {
  // A size past INT32_MAX cannot be passed as opus_int32, so it is refused as an invalid packet.
  if (size > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(OpusError("opus_decode_float", OPUS_INVALID_PACKET));
  }
  OpusDecoder* state = state_for(data, size);
  const int n =
      opus_decode_float(state, data, static_cast<opus_int32>(size), pcm, kFrames, fec ? 1 : 0);
  if (n < 0) return std::unexpected(OpusError("opus_decode_float", n));
  // Only real packets decoded without FEC are kept for priming, and FEC, concealment and
  // run_through calls are not. Rotating first drops the oldest packet and leaves the newest at the
  // back.
  if (mono_ && data != nullptr && size > 0 && !fec) {
    std::rotate(recent_.begin(), recent_.begin() + 1, recent_.end());
    recent_.back().assign(data, data + size);
    recent_count_ = std::min(recent_count_ + 1, kPrimePackets);
  }
  // In mono, the decoder wrote kFramesPerBlock samples at the front of pcm, and they are
  // duplicated into interleaved pairs.
  if (state == mono_.get()) {
    // The channel fills the first half of the array; spread it from the back, so that no
    // sample is overwritten before it has been copied (the rest stays zero, as in stereo).
    for (std::size_t i = block::kFramesPerBlock; i-- > 0;) {
      pcm[2 * i + 1] = pcm[i];
      pcm[2 * i] = pcm[i];
    }
  }
  return {};
}

std::expected<void, OpusError> DecoderState::decode(std::span<const std::uint8_t> payload,
                                                    block::Block& out) {
  return run(payload.data(), payload.size(), out.samples().data(), false);
}

// With fec set and a following packet, libopus rebuilds the lost block before that packet from its
// in-band redundancy.
std::expected<void, OpusError> DecoderState::decode_fec(std::span<const std::uint8_t> payload,
                                                        block::Block& out) {
  return run(payload.data(), payload.size(), out.samples().data(), true);
}

std::expected<void, OpusError> DecoderState::conceal(block::Block& out) {
  // Null data with fec set asks libopus to conceal one missing block.
  return run(nullptr, 0, out.samples().data(), true);
}

std::expected<void, OpusError> DecoderState::run_through(std::span<const std::uint8_t> payload) {
  // The output is zeroed and decoded into scratch_ in FEC mode; only the decoder state change
  // matters.
  std::fill_n(scratch_.get(), block::kSamplesPerBlock, 0.0f);
  return run(payload.data(), payload.size(), scratch_.get(), true);
}

json::Value DecoderState::dump() const {
  // Dumps whichever decoder state is currently in use.
  OpusDecoder* st = mono_active_ ? mono_.get() : state_.get();
  auto get = [st](int request) {
    return [st, request](opus_int32* v) { return opus_decoder_ctl(st, request, v); };
  };
  opus_uint32 range = 0;
  return json::Object{
      {"bandwidth", query(get(OPUS_GET_BANDWIDTH_REQUEST), bandwidth_json)},
      {"final_range", opus_decoder_ctl(st, OPUS_GET_FINAL_RANGE(&range)) == OPUS_OK
                          ? json::Value(range)
                          : json::Value(nullptr)},
      {"gain", query(get(OPUS_GET_GAIN_REQUEST), as_int)},
      {"last_packet_duration", query(get(OPUS_GET_LAST_PACKET_DURATION_REQUEST), as_int)},
      {"pitch", query(get(OPUS_GET_PITCH_REQUEST), as_int)},
      {"sample_rate", query(get(OPUS_GET_SAMPLE_RATE_REQUEST), as_int)},
  };
}

}  // namespace zef::audio::opus
