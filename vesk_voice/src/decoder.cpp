/*
 * Exposes an audio engine Decoder to Python as VeskDecoder. DecoderSpec gives py::Builder the
 * class name, doc and thread-bound entry, and define() registers the free functions below, which
 * all work on a DecoderState, as the constructor, methods and getters. push accepts either a
 * datagram the room client already parsed or raw bytes whose session prefix must name session 0.
 * pop turns the engine's float output into a Python list plus a silence flag, and the remaining
 * getters read what the engine learned from the most recent push. Every entry reaches the engine
 * through the single pointer in DecoderState.
 */
#include "decoder.hpp"

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <ruvo_common/datagram/framing.hpp>
#include <span>
#include <vector>
#include <zef/audio/pipeline/decoder.hpp>

#include "decoder_config.hpp"
#include "error.hpp"
#include "pipeline.hpp"
#include "position.hpp"
#include "py/class.hpp"
#include "py/json.hpp"
#include "py/memory.hpp"
#include "room_sink.hpp"

namespace vesk_voice::decoder {
namespace {

using zef::audio::pipeline::decoder::Decoder;

// Per-instance state; engine is set once by create and is never replaced here.
struct DecoderState {
  std::unique_ptr<Decoder> engine;
};

constexpr const char* kDecoderDoc =
    "VESK audio decoder for decoding Opus packets into audio samples.\n"
    "\n"
    "A decoder belongs to one remote peer: it learns the peer's id, stream id and channel\n"
    "positions from the datagrams pushed into it, and handles jitter buffering, Opus decoding,\n"
    "the processing pipeline and resampling to the desired output format.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    decoders = {}\n"
    "\n"
    "    # One decoder per remote peer, created when the peer arrives\n"
    "    decoders[peer_id] = VeskDecoder(VeskAudioDecoderConfig(sample_rate=48000))\n"
    "\n"
    "    # Push every incoming datagram into the decoder of its sender\n"
    "    async for datagram in room.datagrams():\n"
    "        decoders[datagram.peer_id].push(datagram)\n"
    "\n"
    "    # Pop at a regular pace: 960 samples are 20 ms at 48 kHz mono\n"
    "    samples, is_silent = decoders[peer_id].pop(960)\n"
    "    ```";

// Tells py::Builder how to build the Python class; kThreadBound ties each instance to the thread
// that created it.
struct DecoderSpec {
  using State = DecoderState;
  static constexpr const char* kName = "VeskDecoder";
  static constexpr const char* kDoc = kDecoderDoc;
  static constexpr py::Entry kEntry = py::Entry::kThreadBound;
  static constexpr const char* kTypePath = "vesk_voice::decoder::VeskDecoder";
  static void define(py::Builder<DecoderSpec>& c);
};

// A popped sample costs the float, the list slot and one float object: about 36 bytes.
constexpr std::size_t kBytesPerSample = 36;

// Builds the engine from the config's values at call time, so later edits to the config object do
// not reach this decoder. An engine creation error is passed on as the unexpected value.
[[nodiscard]] std::expected<DecoderState, zef::audio::pipeline::decoder::DecoderError> create(
    py::InstanceOf<DecoderConfigSpec> config) {
  auto engine = Decoder::create(config->sample_rate, config->stereo);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return DecoderState{std::make_unique<Decoder>(std::move(*engine))};
}

// A received VeskDatagram, pushed as the room client parsed it (its payload shared, its header
// not read again), or the bytes of a datagram, whose session prefix is split off here by the
// room client's framing rule: the engine reads bodies only.
struct DatagramArg {
  // Non-null when the argument is a received VeskDatagram; body is then left unset and unused.
  const network::Datagram* received = nullptr;
  // None when the bytes do not start with session 0's prefix (in any of its lengths).
  std::optional<std::span<const uint8_t>> body;
};
// Fails only when obj is neither a received datagram nor convertible to a byte span. Bytes without
// a session-0 prefix still convert, with body left empty, so that push reports the problem.
[[nodiscard]] bool convert(PyObject* obj, DatagramArg& out) {
  out.received = network::received_datagram(obj);
  if (out.received != nullptr) return true;
  std::span<const uint8_t> bytes;
  if (!py::convert(obj, bytes)) return false;
  // split yields nothing when no session prefix can be read; a prefix naming any other session is
  // treated the same way.
  auto framed = ruvo_common::datagram::split(bytes);
  if (framed && framed->session_id == 0) out.body = framed->body;
  return true;
}

// Passes on the engine's result, which the Python doc describes as whether the channel positions
// changed with this datagram.
[[nodiscard]] std::expected<bool, zef::audio::pipeline::decoder::DecoderError> push(
    DecoderState& s, const DatagramArg& datagram) {
  if (datagram.received != nullptr) return s.engine->push(datagram.received->parsed);
  // Only reached for raw bytes whose prefix was missing or named a non-zero session.
  if (!datagram.body) {
    return std::unexpected(zef::audio::pipeline::decoder::decode_error("h3 frame id must be zero"));
  }
  return s.engine->push(*datagram.body);
}

// Guards num_samples * kBytesPerSample against overflow and memory limits before anything is
// allocated. For example, pop(960) on a 48 kHz mono decoder asks for 20 ms and budgets about 34
// KB.
PyObject* pop(DecoderState& s, std::size_t num_samples) {
  if (!py::fits_in_memory(num_samples, kBytesPerSample)) return PyErr_NoMemory();
  // The list first: it is the larger allocation and fails cleanly when memory is short.
  py::PyRef list{PyList_New(static_cast<Py_ssize_t>(num_samples))};
  if (!list) return nullptr;
  // Zero-filled buffer of exactly num_samples floats for the engine to fill; for stereo,
  // num_samples counts both channels.
  std::vector<float> samples(num_samples);
  auto silent = s.engine->pop(samples);
  // On an engine error the empty list is released by its PyRef before the exception returns.
  if (!silent) return raise_py_err(silent.error());
  // Neighbours with the same bits share one float object: the two halves of a stereo frame
  // from a mono source (what voice senders send) and runs of silence cost one allocation, not
  // one per sample. Floats are immutable, so nothing can tell the difference.
  PyObject* last = nullptr;
  // Read only once last is set, so its starting value never matters.
  std::uint32_t last_bits = 0;
  for (std::size_t i = 0; i < num_samples; ++i) {
    // Compares bit patterns rather than float values, so 0.0 and -0.0 keep separate objects, and
    // NaNs with identical bits can share one object where == would never match them.
    const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
    if (last != nullptr && bits == last_bits) {
      Py_INCREF(last);
    } else {
      last = PyFloat_FromDouble(samples[i]);
      // Slots not yet filled are still null, which the list's release handles when PyRef drops it.
      if (last == nullptr) return nullptr;
      last_bits = bits;
    }
    // SET_ITEM takes over the reference made above, so a shared float holds one reference per slot
    // that uses it.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), last);
  }
  py::PyRef flag{py::to_py(*silent)};
  // PyTuple_Pack adds its own references; list and flag are released by their PyRefs afterwards.
  return PyTuple_Pack(2, list.get(), flag.get());
}

PyObject* position(const DecoderState& s, uint8_t channel) {
  // Numbers of 64 and above raise an error; a valid channel that is not active returns None.
  if (channel >= 64) return raise_py_err(error::invalid_channel());
  for (const auto& p : s.engine->positions()) {
    if (p.channel.value() == channel) return new_position(p);
  }
  Py_RETURN_NONE;
}

// The engine's JSON dump, converted into Python objects.
PyObject* dump(DecoderState& s) { return py::from_json(s.engine->dump()); }

// A Python wrapper around the engine's own pipeline, so effects added through it act on this
// decoder's output.
PyObject* pipeline(const DecoderState& s) { return pipeline::wrap(s.engine->pipeline()); }
uint32_t sample_rate(const DecoderState& s) { return s.engine->sample_rate(); }
bool stereo(const DecoderState& s) { return s.engine->stereo(); }
uint32_t peer_id(const DecoderState& s) { return s.engine->peer_id(); }
uint32_t ssrc_id(const DecoderState& s) { return s.engine->ssrc_id(); }
bool is_silent(const DecoderState& s) { return s.engine->is_silent(); }
uint64_t active_channels(const DecoderState& s) { return s.engine->active_channels(); }

// One Position object per active channel, in the engine's order; if one allocation fails, the
// partly filled list is dropped.
PyObject* positions(const DecoderState& s) {
  const auto& positions = s.engine->positions();
  py::PyRef list{PyList_New(static_cast<Py_ssize_t>(positions.size()))};
  if (!list) return nullptr;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    PyObject* p = new_position(positions[i]);
    if (p == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), p);
  }
  // Hands the list's reference to the caller.
  return list.release();
}

}  // namespace

// Registers each entry with its Python argument names and docstring; the names are what Python
// keyword arguments must use.
void DecoderSpec::define(py::Builder<DecoderSpec>& c) {
  c.constructor<&create>({"config"}, "Create a new decoder with the given configuration.");
  c.method<&push>("push", {"datagram"},
                  "Push an incoming datagram into the decoder.\n\n"
                  "Args:\n"
                  "    datagram: Raw datagram bytes received from the room\n\n"
                  "Returns:\n"
                  "    True if the channel positions changed with this datagram");
  c.method<&pop>("pop", {"num_samples"},
                 "Pop decoded audio samples from the decoder.\n\n"
                 "Args:\n"
                 "    num_samples: Number of samples to decode. For stereo, this is the\n"
                 "        total number of samples (frames * 2).\n\n"
                 "Returns:\n"
                 "    A tuple of (samples, is_silent) where:\n"
                 "    - samples: List of f32 samples in range [-1, 1]\n"
                 "    - is_silent: Whether the output is silence");
  c.method<&position>(
      "position", {"channel"},
      "Position of a single channel from the most recently pushed datagram, if it is active.");
  c.method<&dump>("dump", {},
                  "Dump the decoder state for debugging, including jitter buffer statistics.\n\n"
                  "Returns:\n"
                  "    A dict describing resampler, jitter buffer, opus decoder and pipeline");
  c.getter<&pipeline>("pipeline",
                      "Get a reference to the audio processing pipeline.\n\n"
                      "Use this to add VAD, APM, VI or custom effects to the decoder output.");
  c.getter<&sample_rate>("sample_rate", "Get the configured output sample rate.");
  c.getter<&stereo>("stereo", "Get whether the decoder outputs stereo.");
  c.getter<&peer_id>("peer_id",
                     "Peer ID of the most recently pushed datagram, 0 before the first push.");
  c.getter<&ssrc_id>("ssrc_id",
                     "Stream ID of the most recently pushed datagram, distinguishing successive "
                     "streams of a peer.");
  c.getter<&is_silent>("is_silent", "Returns whether the decoder is currently outputting silence.");
  c.getter<&active_channels>(
      "active_channels",
      "Bitmask of the channels the most recently pushed datagram was transmitted on.");
  c.getter<&positions>(
      "positions",
      "3D positions transmitted with the most recently pushed datagram, one per active channel.");
}

// The Python class built from DecoderSpec.
PyTypeObject* decoder_class() { return py::Class<DecoderSpec>::type(); }

}  // namespace vesk_voice::decoder
