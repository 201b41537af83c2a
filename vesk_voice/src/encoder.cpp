// VeskEncoder: the sending half of the audio side. Owns one voice encoder of the engine, keeps
// a 2048-byte output buffer and the silence state of the previous datagram, and is bound to the
// thread that created it.
#include "encoder.hpp"

#include <array>
#include <memory>
#include <ruvo_common/datagram/framing.hpp>
#include <ruvo_common/fault.hpp>
#include <ruvo_common/position.hpp>
#include <ruvo_common/varint.hpp>
#include <zef/audio/pipeline/encoder.hpp>

#include "encoder_config.hpp"
#include "error.hpp"
#include "pipeline.hpp"
#include "py/class.hpp"
#include "py/json.hpp"

namespace vesk_voice::encoder {
namespace {

using zef::audio::pipeline::encoder::Encoder;
using zef::audio::pipeline::encoder::EncoderSettings;

// Capacity of the reused output buffer; the session prefix and one encoded body must fit in it
// together.
constexpr size_t kOutputBytes = 2048;

// output is reused by every pop. last_silent starts true, so the first non-silent datagram reports
// a change.
struct EncoderState {
  std::unique_ptr<Encoder> engine;
  std::unique_ptr<std::array<uint8_t, kOutputBytes>> output;
  bool last_silent = true;
};

constexpr const char* kEncoderDoc =
    "VESK audio encoder for encoding audio samples into Opus packets.\n\n"
    "Handles resampling, the audio processing pipeline and Opus encoding. The positions set on\n"
    "the encoder decide on which channels the peer transmits; a fresh encoder sends on channel 0\n"
    "at the origin.\n\n"
    "Example:\n"
    "    ```python\n"
    "    config = VeskAudioEncoderConfig(sample_rate=48000, stereo=False)\n"
    "    encoder = VeskEncoder(config)\n"
    "    encoder.push(samples)\n"
    "    while (result := encoder.pop()) is not None:\n"
    "        data, silence_changed, is_silent = result\n"
    "        room.send_datagram(data)\n"
    "    ```";

struct EncoderSpec {
  using State = EncoderState;
  static constexpr const char* kName = "VeskEncoder";
  static constexpr const char* kDoc = kEncoderDoc;
  static constexpr py::Entry kEntry = py::Entry::kThreadBound;
  static constexpr const char* kTypePath = "vesk_voice::encoder::VeskEncoder";
  static void define(py::Builder<EncoderSpec>& c);
};

// Copies every config field into the engine settings, so later edits to the config object do not
// reach this encoder.
[[nodiscard]] std::expected<EncoderState, zef::audio::pipeline::encoder::EncoderError> create(
    py::InstanceOf<encoder_config::EncoderConfigSpec> config, std::optional<uint32_t> peer_id) {
  EncoderSettings settings{
      .sample_rate = config->sample_rate,
      .stereo = config->stereo,
      .application_voip = config->application_voip,
      .bitrate = config->bitrate_bps,
      .packet_loss_perc = config->packet_loss_perc,
      .position_update_interval = std::nullopt,
  };
  // 0 means no periodic resend (nullopt). Any other value is clamped to kMaxIntervalMs before it
  // becomes a duration, so for example 20000 gives a 20 s interval.
  if (config->position_update_interval_ms != 0) {
    // The engine caps the interval (about 35 years); cap here too so the value fits.
    const uint64_t ms = std::min<uint64_t>(config->position_update_interval_ms,
                                           zef::audio::pipeline::encoder::kMaxIntervalMs);
    settings.position_update_interval = std::chrono::milliseconds(static_cast<int64_t>(ms));
  }
  // With peer_id omitted, 0 is stamped into each datagram, leaving the room to fill in the real
  // id.
  auto engine = Encoder::create(peer_id.value_or(0), settings);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return EncoderState{std::make_unique<Encoder>(std::move(*engine)),
                      std::make_unique<std::array<uint8_t, kOutputBytes>>(), true};
}

// Samples arrive already converted from Python into a vector; the engine queues them until pop
// encodes them.
void push(EncoderState& s, std::vector<float> samples) { s.engine->push(samples); }

// Python's datagram starts with the prefix of session 0, which room.send_datagram reads past
// (the room client frames it with the session's real id) and VeskDecoder.push requires.
PyObject* pop(EncoderState& s) {
  // rest starts as the whole buffer; writing the prefix moves rest's start past it.
  std::span<uint8_t> rest(*s.output);
  if (!ruvo_common::datagram::write_session_prefix(ruvo_common::VarInt(), rest)) {
    // Thrown when the buffer cannot hold the prefix.
    throw ruvo_common::Fault("no room for the session prefix");
  }
  // Prefix length, measured by how far rest shrank; for example 2048 - 2047 gives 1.
  const std::size_t prefix = s.output->size() - rest.size();
  // The engine writes at most one body into rest and returns the byte count, or nothing when no
  // datagram is pending.
  auto written = s.engine->pop(rest);
  if (!written) return raise_py_err(written.error());
  // Nothing pending: last_silent is untouched, so the next datagram is compared with the previous
  // one returned.
  if (!*written) Py_RETURN_NONE;
  const bool silent = s.engine->is_silent();
  const bool changed = silent != s.last_silent;
  // Copies the prefix and body into a new bytes object, so the buffer can be reused by the next
  // pop.
  py::PyRef data{py::to_py_bytes(std::span<const uint8_t>(s.output->data(), prefix + **written))};
  if (!data) return nullptr;
  // Updated only after the bytes object exists, so a failed allocation leaves the previous state,
  // and a retry still reports the change.
  s.last_silent = silent;
  return PyTuple_Pack(3, data.get(), changed ? Py_True : Py_False, silent ? Py_True : Py_False);
}

// A channel as the encoder takes it: 0..=63 (the argument was already taken as a u8).
[[nodiscard]] std::expected<ruvo_common::channel::Channel, error::VeskError> channel_of(
    uint8_t number) {
  // from_number rejects any number outside the encoder's channel range.
  auto channel = ruvo_common::channel::Channel::from_number(number);
  if (!channel) return std::unexpected(error::invalid_channel());
  return *channel;
}

// Channel defaults to 0. A non-finite coordinate faults inside from_f32, and an engine refusal
// becomes a Python exception.
[[nodiscard]] std::expected<void, PyErr> set_position(EncoderState& s, float x, float y, float z,
                                                      std::optional<uint8_t> channel) {
  auto ch = channel_of(channel.value_or(0));
  if (!ch) return std::unexpected(to_py_err(ch.error()));
  // A coordinate that is not finite is a fault ("NaN" / "infinite").
  const auto position = ruvo_common::position::Position::from_f32(*ch, x, y, z);
  auto done = s.engine->set_position(position);
  if (!done) return std::unexpected(to_py_err(done.error()));
  return {};
}

// An invalid channel raises; otherwise the engine drops that channel's position and stops sending
// on it.
[[nodiscard]] std::expected<void, error::VeskError> clear_position(EncoderState& s,
                                                                   uint8_t channel) {
  auto ch = channel_of(channel);
  if (!ch) return std::unexpected(ch.error());
  s.engine->clear_position(*ch);
  return {};
}

// The engine's JSON dump, converted into Python objects.
PyObject* dump(EncoderState& s) { return py::from_json(s.engine->dump()); }

// A Python wrapper around the engine's pipeline; effects added through it process the input before
// encoding.
PyObject* pipeline(const EncoderState& s) { return pipeline::wrap(s.engine->pipeline()); }
uint32_t sample_rate(const EncoderState& s) { return s.engine->sample_rate(); }
bool stereo(const EncoderState& s) { return s.engine->stereo(); }
bool is_silent(const EncoderState& s) { return s.engine->is_silent(); }

}  // namespace

// Registers each entry with its Python argument names, defaults and docstring.
void EncoderSpec::define(py::Builder<EncoderSpec>& c) {
  c.constructor<&create>(
      {"config", {"peer_id", "0"}},
      "Create a new encoder with the given configuration.\n\n"
      "Args:\n"
      "    config: The encoder configuration (copied).\n"
      "    peer_id: Own peer id stamped into every datagram; leave it at 0 to let the room\n"
      "        fill it in when sending, which also survives rejoins and reconnects.");
  c.method<&push>("push", {"samples"},
                  "Push raw audio samples into the encoder.\n\n"
                  "Args:\n"
                  "    samples: List or array of f32 samples in range [-1, 1].\n"
                  "             For stereo, samples should be interleaved (L, R, L, R, ...).");
  c.method<&pop>(
      "pop", {},
      "Pop an encoded datagram from the encoder.\n\n"
      "Returns:\n"
      "    A tuple of (datagram_bytes, silence_changed, is_silent) or None if nothing is pending.\n"
      "    - datagram_bytes: The encoded datagram ready for room.send_datagram()\n"
      "    - silence_changed: True if the silence state changed since the previous pop\n"
      "    - is_silent: Current silence state");
  c.method<&set_position>(
      "set_position", {"x", "y", "z", {"channel", "0"}},
      "Set the 3D position for a channel.\n\n"
      "Setting a position also makes the encoder transmit on that channel; up to twelve channels\n"
      "can be active at once. Coordinates are stored as fixed point with 1/16 resolution.\n\n"
      "Args:\n"
      "    x: X coordinate.\n"
      "    y: Y coordinate.\n"
      "    z: Z coordinate.\n"
      "    channel: Channel index in range 0..=63 (default: 0)");
  c.method<&clear_position>("clear_position", {"channel"},
                            "Stop transmitting on a channel and drop its position.\n\n"
                            "Args:\n"
                            "    channel: Channel index in range 0..=63");
  c.method<&dump>("dump", {},
                  "Dump the encoder state for debugging.\n\n"
                  "Returns:\n"
                  "    A dict describing resampler, queue, opus encoder and pipeline");
  c.getter<&pipeline>("pipeline",
                      "Get a reference to the audio processing pipeline.\n\n"
                      "Use this to add VAD, APM, VI or custom effects to the encoder.");
  c.getter<&sample_rate>("sample_rate", "Get the configured sample rate.");
  c.getter<&stereo>("stereo", "Get whether the encoder is configured for stereo.");
  c.getter<&is_silent>("is_silent", "Returns whether the encoder is currently in a silent state.");
}

// The Python class built from EncoderSpec.
PyTypeObject* encoder_class() { return py::Class<EncoderSpec>::type(); }

}  // namespace vesk_voice::encoder
