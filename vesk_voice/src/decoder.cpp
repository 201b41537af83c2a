#include "decoder.hpp"

#include <unistd.h>
#include <zef/audio/pipeline/decoder.hpp>

#include <limits>
#include <memory>
#include <vector>

#include "decoder_config.hpp"
#include "error.hpp"
#include "pipeline.hpp"
#include "position.hpp"
#include "py/borrow.hpp"
#include "py/convert.hpp"
#include "py/exception.hpp"
#include "py/json.hpp"
#include "py/new_args.hpp"
#include "py/thread_bound.hpp"
#include "py/type.hpp"

namespace vesk_voice::decoder {
namespace {

using zef::audio::pipeline::decoder::Decoder;

constexpr const char* kTypePath = "vesk_voice::decoder::VeskDecoder";

struct DecoderState {
  explicit DecoderState(Decoder&& d) : engine(std::make_unique<Decoder>(std::move(d))) {}
  ~DecoderState() {
    // Freed on another thread: the engine is leaked rather than torn down where it never ran.
    if (engine && !thread.check_drop(kTypePath)) (void)engine.release();
  }
  std::unique_ptr<Decoder> engine;
  py::ThreadBound thread;
  py::BorrowFlag borrow;
};
using Obj = py::Object<DecoderState>;

DecoderState& state(PyObject* self) { return py::value_of<DecoderState>(self); }

constexpr const char* kDoc =
    "VeskDecoder(config)\n--\n\n"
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
    "        decoders[datagram.peer_id].push(datagram.data)\n"
    "\n"
    "    # Pop at a regular pace: 960 samples are 20 ms at 48 kHz mono\n"
    "    samples, is_silent = decoders[peer_id].pop(960)\n"
    "    ```";

// Whether `n` samples can be held: the float array, the list and one float object per sample
// (about 36 bytes each) must fit into the memory free now, so that an absurd count fails with
// MemoryError up front instead of the process being killed half way. Counts up to 16 M
// samples (nearly 3 minutes of 48 kHz stereo) are always tried.
bool fits_in_memory(std::size_t n) {
  constexpr std::size_t kBytesPerSample = 36;
  constexpr std::size_t kAlwaysTried = std::size_t{16} << 20;
  if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) return false;
  if (n <= kAlwaysTried) return true;
  long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return true;
  const auto free_bytes =
      static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page);
  return static_cast<unsigned long long>(n) <= free_bytes / kBytesPerSample;
}

PyObject* decoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr py::Param kParams[] = {{"config"}};
  static constexpr py::Signature kSig{"VeskDecoder", kParams};
  PyObject* a[1];
  if (!py::bind_new_args(kSig, args, kwargs, a)) return nullptr;
  PyTypeObject* config_type = decoder_config_class();
  if (config_type == nullptr) return nullptr;
  if (!py::check_instance(a[0], config_type, "VeskAudioDecoderConfig")) {
    py::add_note("while processing 'config'");
    return nullptr;
  }
  const DecoderConfig config = config_of(a[0]);
  return guard_faults([&]() -> PyObject* {
    auto engine = Decoder::create(config.sample_rate, config.stereo);
    if (!engine) return raise_py_err(engine.error());
    return py::new_object<DecoderState>(type, std::move(*engine));
  });
}

// The checks every method and attribute starts with (after binding its arguments).
template <class Use>
std::optional<Use> enter(PyObject* self) {
  DecoderState& s = state(self);
  if (!s.thread.check(kTypePath)) return std::nullopt;
  return Use::take(s.borrow);
}

PyObject* decoder_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static constexpr py::Param kParams[] = {{"datagram"}};
  static constexpr py::Signature kSig{"VeskDecoder.push", kParams};
  PyObject* a[1];
  if (!py::bind_args(kSig, args, nargs, kwnames, a)) return nullptr;
  auto use = enter<py::ExclusiveUse>(self);
  if (!use) return nullptr;
  std::span<const uint8_t> bytes;
  if (!py::arg(a[0], "datagram", bytes)) return nullptr;
  return guard_faults([&]() -> PyObject* {
    auto changed = state(self).engine->push(bytes);
    if (!changed) return raise_py_err(changed.error());
    return py::to_py(*changed);
  });
}

PyObject* decoder_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param kParams[] = {{"num_samples"}};
  static constexpr py::Signature kSig{"VeskDecoder.pop", kParams};
  PyObject* a[1];
  if (!py::bind_args(kSig, args, nargs, kwnames, a)) return nullptr;
  auto use = enter<py::ExclusiveUse>(self);
  if (!use) return nullptr;
  std::size_t n = 0;
  if (!py::arg(a[0], "num_samples", n)) return nullptr;
  if (!fits_in_memory(n)) return PyErr_NoMemory();
  return guard_faults([&]() -> PyObject* {
    // The list first: it is the larger allocation and fails cleanly when memory is short.
    py::PyRef list{PyList_New(static_cast<Py_ssize_t>(n))};
    if (!list) return nullptr;
    std::vector<float> samples(n);
    auto silent = state(self).engine->pop(samples);
    if (!silent) return raise_py_err(silent.error());
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* f = PyFloat_FromDouble(samples[i]);
      if (f == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
    }
    py::PyRef flag{py::to_py(*silent)};
    return PyTuple_Pack(2, list.get(), flag.get());
  });
}

PyObject* decoder_position(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static constexpr py::Param kParams[] = {{"channel"}};
  static constexpr py::Signature kSig{"VeskDecoder.position", kParams};
  PyObject* a[1];
  if (!py::bind_args(kSig, args, nargs, kwnames, a)) return nullptr;
  auto use = enter<py::SharedUse>(self);
  if (!use) return nullptr;
  uint8_t channel = 0;
  if (!py::arg(a[0], "channel", channel)) return nullptr;
  if (channel >= 64) return raise_py_err(error::invalid_channel());
  for (const auto& p : state(self).engine->positions()) {
    if (p.channel.value() == channel) return new_position(p);
  }
  Py_RETURN_NONE;
}

PyObject* decoder_dump(PyObject* self, PyObject* const* /*args*/, Py_ssize_t nargs,
                       PyObject* kwnames) {
  if (!py::bind_no_args("VeskDecoder.dump", nargs, kwnames)) return nullptr;
  auto use = enter<py::ExclusiveUse>(self);
  if (!use) return nullptr;
  return guard_faults([&]() -> PyObject* { return py::from_json(state(self).engine->dump()); });
}

template <class F>
PyObject* getter(PyObject* self, F&& read) {
  auto use = enter<py::SharedUse>(self);
  if (!use) return nullptr;
  return read(*state(self).engine);
}

PyObject* get_pipeline(PyObject* self, void*) {
  return getter(self, [](const Decoder& d) { return pipeline::wrap(d.pipeline()); });
}
PyObject* get_sample_rate(PyObject* self, void*) {
  return getter(self, [](const Decoder& d) { return py::to_py(d.sample_rate()); });
}
PyObject* get_stereo(PyObject* self, void*) {
  return getter(self, [](const Decoder& d) { return py::to_py(d.stereo()); });
}
PyObject* get_peer_id(PyObject* self, void*) {
  return getter(self, [](const Decoder& d) { return py::to_py(d.peer_id()); });
}
PyObject* get_ssrc_id(PyObject* self, void*) {
  return getter(self, [](const Decoder& d) { return py::to_py(d.ssrc_id()); });
}
PyObject* get_is_silent(PyObject* self, void*) {
  return getter(self, [](const Decoder& d) { return py::to_py(d.is_silent()); });
}
PyObject* get_active_channels(PyObject* self, void*) {
  return getter(self, [](const Decoder& d) { return py::to_py(d.active_channels()); });
}
PyObject* get_positions(PyObject* self, void*) {
  return getter(self, [](const Decoder& d) -> PyObject* {
    const auto& positions = d.positions();
    py::PyRef list{PyList_New(static_cast<Py_ssize_t>(positions.size()))};
    if (!list) return nullptr;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      PyObject* p = new_position(positions[i]);
      if (p == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), p);
    }
    return list.release();
  });
}

PyMethodDef methods[] = {
    {"push", py::as_cfunction(decoder_push), METH_FASTCALL | METH_KEYWORDS,
     "push($self, /, datagram)\n--\n\n"
     "Push an incoming datagram into the decoder.\n\n"
     "Args:\n"
     "    datagram: Raw datagram bytes received from the room\n\n"
     "Returns:\n"
     "    True if the channel positions changed with this datagram"},
    {"pop", py::as_cfunction(decoder_pop), METH_FASTCALL | METH_KEYWORDS,
     "pop($self, /, num_samples)\n--\n\n"
     "Pop decoded audio samples from the decoder.\n\n"
     "Args:\n"
     "    num_samples: Number of samples to decode. For stereo, this is the\n"
     "        total number of samples (frames * 2).\n\n"
     "Returns:\n"
     "    A tuple of (samples, is_silent) where:\n"
     "    - samples: List of f32 samples in range [-1, 1]\n"
     "    - is_silent: Whether the output is silence"},
    {"position", py::as_cfunction(decoder_position), METH_FASTCALL | METH_KEYWORDS,
     "position($self, /, channel)\n--\n\n"
     "Position of a single channel from the most recently pushed datagram, if it is active."},
    {"dump", py::as_cfunction(decoder_dump), METH_FASTCALL | METH_KEYWORDS,
     "dump($self, /)\n--\n\n"
     "Dump the decoder state for debugging, including jitter buffer statistics.\n\n"
     "Returns:\n"
     "    A dict describing resampler, jitter buffer, opus decoder and pipeline"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"pipeline", get_pipeline, nullptr,
     "Get a reference to the audio processing pipeline.\n\n"
     "Use this to add VAD, APM, VI or custom effects to the decoder output.",
     nullptr},
    {"sample_rate", get_sample_rate, nullptr, "Get the configured output sample rate.", nullptr},
    {"stereo", get_stereo, nullptr, "Get whether the decoder outputs stereo.", nullptr},
    {"peer_id", get_peer_id, nullptr,
     "Peer ID of the most recently pushed datagram, 0 before the first push.", nullptr},
    {"ssrc_id", get_ssrc_id, nullptr,
     "Stream ID of the most recently pushed datagram, distinguishing successive streams of a "
     "peer.",
     nullptr},
    {"is_silent", get_is_silent, nullptr,
     "Returns whether the decoder is currently outputting silence.", nullptr},
    {"active_channels", get_active_channels, nullptr,
     "Bitmask of the channels the most recently pushed datagram was transmitted on.", nullptr},
    {"positions", get_positions, nullptr,
     "3D positions transmitted with the most recently pushed datagram, one per active channel.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(decoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<DecoderState>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

py::ProcessType g_type{
    [] { return py::create_class({"VeskDecoder", kDoc, sizeof(Obj), slots, true}); }};

}  // namespace

PyTypeObject* decoder_class() { return g_type.get(); }

}  // namespace vesk_voice::decoder
