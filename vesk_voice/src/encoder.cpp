// VeskEncoder: the sending half of the audio side. Owns one voice encoder of the engine, keeps
// a 2048-byte output buffer and the silence state of the previous datagram, and is bound to the
// thread that created it.
#include "encoder.hpp"

#include <array>
#include <memory>
#include <ruvo_common/position.hpp>
#include <zef/audio/pipeline/encoder.hpp>

#include "encoder_config.hpp"
#include "error.hpp"
#include "py/new_args.hpp"
#include "pipeline.hpp"
#include "py/args.hpp"
#include "py/borrow.hpp"
#include "py/convert.hpp"
#include "py/json.hpp"
#include "py/thread_bound.hpp"
#include "py/type.hpp"

namespace vesk_voice::encoder {
namespace {

using zef::audio::pipeline::encoder::Encoder;
using zef::audio::pipeline::encoder::EncoderSettings;

constexpr const char* kTypePath = "vesk_voice::encoder::VeskEncoder";
constexpr size_t kOutputBytes = 2048;

struct EncoderState {
  std::unique_ptr<Encoder> engine;
  std::unique_ptr<std::array<uint8_t, kOutputBytes>> output;
  bool last_silent = true;
  py::ThreadBound thread;
  py::BorrowFlag borrow;
};
using Obj = py::Object<EncoderState>;

EncoderState& state_of(PyObject* self) { return py::value_of<EncoderState>(self); }

PyObject* encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr py::Param kParams[] = {{"config"}, {"peer_id", py::kOptional}};
  static constexpr py::Signature kSig{"VeskEncoder", kParams};
  PyObject* a[2];
  if (!py::bind_new_args(kSig, args, kwargs, a)) return nullptr;
  const encoder_config::EncoderConfig* config = encoder_config::from_py(a[0]);
  if (config == nullptr) {
    py::add_note("while processing 'config'");
    return nullptr;
  }
  uint32_t peer_id = 0;
  if (a[1] != nullptr && !py::arg(a[1], "peer_id", peer_id)) return nullptr;
  EncoderSettings settings{
      .sample_rate = config->sample_rate,
      .stereo = config->stereo,
      .application_voip = config->application_voip,
      .bitrate = config->bitrate_bps,
      .packet_loss_perc = config->packet_loss_perc,
      .position_update_interval = std::nullopt,
  };
  if (config->position_update_interval_ms != 0) {
    // The engine caps the interval (about 35 years); cap here too so the value fits.
    const uint64_t ms = std::min<uint64_t>(config->position_update_interval_ms,
                                           zef::audio::pipeline::encoder::kMaxIntervalMs);
    settings.position_update_interval = std::chrono::milliseconds(static_cast<int64_t>(ms));
  }
  return guard_faults([&]() -> PyObject* {
    auto engine = Encoder::create(peer_id, settings);
    if (!engine) return raise_py_err(engine.error());
    EncoderState s;
    s.engine = std::make_unique<Encoder>(std::move(*engine));
    s.output = std::make_unique<std::array<uint8_t, kOutputBytes>>();
    return py::new_object<EncoderState>(type, std::move(s));
  });
}

void encoder_dealloc(PyObject* self) {
  EncoderState& s = state_of(self);
  // Freed on a foreign thread: the engine is leaked rather than torn down there.
  if (s.engine && !s.thread.check_drop(kTypePath)) (void)s.engine.release();
  py::dealloc<EncoderState>(self);
}

// Thread check, then exclusive use; nullopt with the error set.
std::optional<py::ExclusiveUse> enter(PyObject* self) {
  EncoderState& s = state_of(self);
  if (!s.thread.check(kTypePath)) return std::nullopt;
  return py::ExclusiveUse::take(s.borrow);
}

PyObject* push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param kParams[] = {{"samples"}};
  static constexpr py::Signature kSig{"VeskEncoder.push", kParams};
  PyObject* a[1];
  if (!py::bind_args(kSig, args, nargs, kwnames, a)) return nullptr;
  auto use = enter(self);
  if (!use) return nullptr;
  std::vector<float> samples;
  if (!py::arg(a[0], "samples", samples)) return nullptr;
  return guard_faults([&]() -> PyObject* {
    state_of(self).engine->push(samples);
    Py_RETURN_NONE;
  });
}

PyObject* pop(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!py::bind_no_args("VeskEncoder.pop", nargs, kwnames)) return nullptr;
  auto use = enter(self);
  if (!use) return nullptr;
  EncoderState& s = state_of(self);
  return guard_faults([&]() -> PyObject* {
    auto written = s.engine->pop(*s.output);
    if (!written) return raise_py_err(written.error());
    if (!*written) Py_RETURN_NONE;
    const bool silent = s.engine->is_silent();
    const bool changed = silent != s.last_silent;
    py::PyRef data{py::to_py_bytes(std::span<const uint8_t>(s.output->data(), **written))};
    if (!data) return nullptr;
    s.last_silent = silent;
    return PyTuple_Pack(3, data.get(), changed ? Py_True : Py_False, silent ? Py_True : Py_False);
  });
}

// A channel number as the encoder takes it: u8 (OverflowError beyond), then 0..=63.
[[nodiscard]] bool channel_arg(PyObject* obj, ruvo_common::channel::Channel& out) {
  uint8_t number = 0;
  if (obj != nullptr && !py::arg(obj, "channel", number)) return false;
  auto channel = ruvo_common::channel::Channel::from_number(number);
  if (!channel) {
    raise_py_err(error::invalid_channel());
    return false;
  }
  out = *channel;
  return true;
}

PyObject* set_position(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param kParams[] = {{"x"}, {"y"}, {"z"}, {"channel", py::kOptional}};
  static constexpr py::Signature kSig{"VeskEncoder.set_position", kParams};
  PyObject* a[4];
  if (!py::bind_args(kSig, args, nargs, kwnames, a)) return nullptr;
  auto use = enter(self);
  if (!use) return nullptr;
  float x = 0, y = 0, z = 0;
  if (!py::arg(a[0], "x", x) || !py::arg(a[1], "y", y) || !py::arg(a[2], "z", z)) return nullptr;
  ruvo_common::channel::Channel channel;
  if (!channel_arg(a[3], channel)) return nullptr;
  return guard_faults([&]() -> PyObject* {
    // A coordinate that is not finite is a fault ("NaN" / "infinite").
    const auto position = ruvo_common::position::Position::from_f32(channel, x, y, z);
    auto done = state_of(self).engine->set_position(position);
    if (!done) return raise_py_err(done.error());
    Py_RETURN_NONE;
  });
}

PyObject* clear_position(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static constexpr py::Param kParams[] = {{"channel"}};
  static constexpr py::Signature kSig{"VeskEncoder.clear_position", kParams};
  PyObject* a[1];
  if (!py::bind_args(kSig, args, nargs, kwnames, a)) return nullptr;
  auto use = enter(self);
  if (!use) return nullptr;
  ruvo_common::channel::Channel channel;
  if (!channel_arg(a[0], channel)) return nullptr;
  state_of(self).engine->clear_position(channel);
  Py_RETURN_NONE;
}

PyObject* dump(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!py::bind_no_args("VeskEncoder.dump", nargs, kwnames)) return nullptr;
  auto use = enter(self);
  if (!use) return nullptr;
  return guard_faults([&]() -> PyObject* { return py::from_json(state_of(self).engine->dump()); });
}

// Getters: thread check, then shared use.
template <class F>
PyObject* read(PyObject* self, F&& f) {
  EncoderState& s = state_of(self);
  if (!s.thread.check(kTypePath)) return nullptr;
  auto use = py::SharedUse::take(s.borrow);
  if (!use) return nullptr;
  return f(*s.engine);
}

PyObject* get_pipeline(PyObject* self, void*) {
  return read(self, [](Encoder& e) { return pipeline::wrap(e.pipeline()); });
}
PyObject* get_sample_rate(PyObject* self, void*) {
  return read(self, [](Encoder& e) { return py::to_py(e.sample_rate()); });
}
PyObject* get_stereo(PyObject* self, void*) {
  return read(self, [](Encoder& e) { return py::to_py(e.stereo()); });
}
PyObject* get_is_silent(PyObject* self, void*) {
  return read(self, [](Encoder& e) { return py::to_py(e.is_silent()); });
}

PyGetSetDef g_getset[] = {
    {"pipeline", get_pipeline, nullptr,
     "Get a reference to the audio processing pipeline.\n\n"
     "Use this to add VAD, APM, VI or custom effects to the encoder.",
     nullptr},
    {"sample_rate", get_sample_rate, nullptr, "Get the configured sample rate.", nullptr},
    {"stereo", get_stereo, nullptr, "Get whether the encoder is configured for stereo.", nullptr},
    {"is_silent", get_is_silent, nullptr,
     "Returns whether the encoder is currently in a silent state.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_methods[] = {
    {"push", py::as_cfunction(push), kFast,
     "push($self, samples)\n--\n\n"
     "Push raw audio samples into the encoder.\n\n"
     "Args:\n"
     "    samples: List or array of f32 samples in range [-1, 1].\n"
     "             For stereo, samples should be interleaved (L, R, L, R, ...)."},
    {"pop", py::as_cfunction(pop), kFast,
     "pop($self)\n--\n\n"
     "Pop an encoded datagram from the encoder.\n\n"
     "Returns:\n"
     "    A tuple of (datagram_bytes, silence_changed, is_silent) or None if nothing is pending.\n"
     "    - datagram_bytes: The encoded datagram ready for room.send_datagram()\n"
     "    - silence_changed: True if the silence state changed since the previous pop\n"
     "    - is_silent: Current silence state"},
    {"set_position", py::as_cfunction(set_position), kFast,
     "set_position($self, x, y, z, channel=0)\n--\n\n"
     "Set the 3D position for a channel.\n\n"
     "Setting a position also makes the encoder transmit on that channel; up to twelve channels\n"
     "can be active at once. Coordinates are stored as fixed point with 1/16 resolution.\n\n"
     "Args:\n"
     "    x: X coordinate.\n"
     "    y: Y coordinate.\n"
     "    z: Z coordinate.\n"
     "    channel: Channel index in range 0..=63 (default: 0)"},
    {"clear_position", py::as_cfunction(clear_position), kFast,
     "clear_position($self, channel)\n--\n\n"
     "Stop transmitting on a channel and drop its position.\n\n"
     "Args:\n"
     "    channel: Channel index in range 0..=63"},
    {"dump", py::as_cfunction(dump), kFast,
     "dump($self)\n--\n\n"
     "Dump the encoder state for debugging.\n\n"
     "Returns:\n"
     "    A dict describing resampler, queue, opus encoder and pipeline"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(encoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(encoder_dealloc)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

constexpr const char* kDoc =
    "VeskEncoder(config, peer_id=0)\n--\n\n"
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

}  // namespace

PyTypeObject* encoder_class() {
  static py::ProcessType type{[] {
    return py::create_class({"VeskEncoder", kDoc, sizeof(Obj), g_slots, true});
  }};
  return type.get();
}

}  // namespace vesk_voice::encoder
