#include "pipeline.hpp"

#include <ruvo_common/json/write.hpp>

#include "enums.hpp"
#include "error.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/type.hpp"

namespace vesk_voice::pipeline {
namespace {

using zef::audio::pipeline::Pipeline;
using zef::audio::pipeline::PipelineError;
using zef::audio::pipeline::effect::Effect;
using zef::audio::pipeline::effect::EffectId;
using zef::audio::pipeline::effect::EffectType;

struct Handle {
  std::shared_ptr<Pipeline> chain;
};
using Obj = py::Object<Handle>;

Pipeline& chain_of(PyObject* self) { return *py::value_of<Handle>(self).chain; }

// Binds the arguments of a method taking (effect_id) or (index).
template <class T>
[[nodiscard]] bool one_arg(const py::Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, T& out) {
  PyObject* a[1];
  if (!py::bind_args(sig, args, nargs, kwnames, a)) return false;
  return py::arg(a[0], sig.params[0].name, out);
}

constexpr py::Param kEffectIdParam[] = {{"effect_id"}};
constexpr py::Param kIndexParam[] = {{"index"}};
constexpr py::Param kMoveParams[] = {{"effect_id"}, {"new_index"}};

PyObject* effect_count(PyObject* self, void*) { return py::to_py(chain_of(self).len()); }

PyObject* get_effect_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static constexpr py::Signature kSig{"VeskPipeline.get_effect_id", kIndexParam};
  uint64_t index = 0;
  if (!one_arg(kSig, args, nargs, kwnames, index)) return nullptr;
  auto id = chain_of(self).get_id(index);
  if (!id) return raise_py_err(id.error());
  return py::to_py(id->value);
}

PyObject* get_effect_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static constexpr py::Signature kSig{"VeskPipeline.get_effect_index", kEffectIdParam};
  uint32_t id = 0;
  if (!one_arg(kSig, args, nargs, kwnames, id)) return nullptr;
  auto index = chain_of(self).get_index(EffectId{id});
  if (!index) return raise_py_err(index.error());
  return py::to_py(*index);
}

PyObject* get_effect_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static constexpr py::Signature kSig{"VeskPipeline.get_effect_type", kEffectIdParam};
  uint32_t id = 0;
  if (!one_arg(kSig, args, nargs, kwnames, id)) return nullptr;
  auto type = chain_of(self).update_effect(
      EffectId{id}, [](Effect& e) -> std::expected<EffectType, PipelineError> { return e.type(); });
  if (!type) return raise_py_err(type.error());
  return enums::effect_type().member(static_cast<int8_t>(*type));
}

PyObject* remove_effect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static constexpr py::Signature kSig{"VeskPipeline.remove_effect", kEffectIdParam};
  uint32_t id = 0;
  if (!one_arg(kSig, args, nargs, kwnames, id)) return nullptr;
  // Destroying an effect may fault (a poisoned lock below); report it as the fault exception.
  return guard_faults([&]() -> PyObject* {
    auto done = chain_of(self).remove(EffectId{id});
    if (!done) return raise_py_err(done.error());
    Py_RETURN_NONE;
  });
}

PyObject* move_effect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Signature kSig{"VeskPipeline.move_effect", kMoveParams};
  PyObject* a[2];
  if (!py::bind_args(kSig, args, nargs, kwnames, a)) return nullptr;
  uint32_t id = 0;
  uint64_t new_index = 0;
  if (!py::arg(a[0], "effect_id", id) || !py::arg(a[1], "new_index", new_index)) return nullptr;
  auto done = chain_of(self).move(EffectId{id}, new_index);
  if (!done) return raise_py_err(done.error());
  Py_RETURN_NONE;
}

PyObject* dump(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!py::bind_no_args("VeskPipeline.dump", nargs, kwnames)) return nullptr;
  return py::to_py(ruvo_common::json::write(chain_of(self).dump()));
}

PyGetSetDef g_getset[] = {
    {"effect_count", effect_count, nullptr, "Get the number of effects in the pipeline.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_methods[] = {
    {"get_effect_type", py::as_cfunction(get_effect_type), kFast,
     "get_effect_type($self, effect_id)\n--\n\n"
     "Get the type of an effect.\n\n"
     "Args:\n    effect_id: The ID of the effect.\n\n"
     "Returns:\n    The type of the effect."},
    {"remove_effect", py::as_cfunction(remove_effect), kFast,
     "remove_effect($self, effect_id)\n--\n\n"
     "Remove an effect from the pipeline.\n\n"
     "Args:\n    effect_id: The ID of the effect to remove."},
    {"move_effect", py::as_cfunction(move_effect), kFast,
     "move_effect($self, effect_id, new_index)\n--\n\n"
     "Move an effect to a new position in the pipeline.\n\n"
     "Args:\n    effect_id: The ID of the effect to move.\n"
     "    new_index: The new position, counted before the move (0 to effect_count)."},
    {"get_effect_id", py::as_cfunction(get_effect_id), kFast,
     "get_effect_id($self, index)\n--\n\n"
     "Get the effect ID at a given index.\n\n"
     "Args:\n    index: The position in the pipeline.\n\n"
     "Returns:\n    The ID of the effect at that position."},
    {"get_effect_index", py::as_cfunction(get_effect_index), kFast,
     "get_effect_index($self, effect_id)\n--\n\n"
     "Get the index of an effect by its ID.\n\n"
     "Args:\n    effect_id: The ID of the effect.\n\n"
     "Returns:\n    The position of the effect in the pipeline."},
    {"dump", py::as_cfunction(dump), kFast,
     "dump($self)\n--\n\nDump the pipeline configuration as a JSON string."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Handle>)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

constexpr const char* kDoc =
    "VESK audio processing pipeline.\n\n"
    "Manages a chain of audio effects that process audio samples: voice activity detection\n"
    "(VAD), audio processing (APM: echo cancellation, noise suppression, gain control), voice\n"
    "isolation (VI) and custom effects.\n\n"
    "Example:\n"
    "    ```python\n"
    "    encoder = VeskEncoder(VeskAudioEncoderConfig())\n"
    "    pipeline = encoder.pipeline\n"
    "    pipeline.insert_vad(0, VeskVadConfig())\n"
    "    print(pipeline.effect_count)\n"
    "    ```";

}  // namespace

PyTypeObject* pipeline_class() {
  static py::ProcessType type{[] {
    return py::create_class({"VeskPipeline", kDoc, sizeof(Obj), g_slots});
  }};
  return type.get();
}

PyObject* wrap(std::shared_ptr<Pipeline> chain) {
  PyTypeObject* type = pipeline_class();
  if (type == nullptr) return nullptr;
  return py::new_object<Handle>(type, Handle{std::move(chain)});
}

}  // namespace vesk_voice::pipeline
