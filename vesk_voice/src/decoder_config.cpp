#include "decoder_config.hpp"

#include <vector>

#include "error.hpp"
#include "py/convert.hpp"
#include "py/new_args.hpp"
#include "py/type.hpp"

namespace vesk_voice::decoder {
namespace {

using Obj = py::Object<DecoderConfig>;

constexpr const char* kDoc =
    "VeskAudioDecoderConfig(sample_rate=48000, stereo=False)\n--\n\n"
    "Configuration for creating an VESK audio decoder.";

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr py::Param kParams[] = {{"sample_rate", py::kOptional},
                                          {"stereo", py::kOptional}};
  static constexpr py::Signature kSig{"VeskAudioDecoderConfig", kParams};
  PyObject* a[2];
  if (!py::bind_new_args(kSig, args, kwargs, a)) return nullptr;
  DecoderConfig config;
  if (a[0] != nullptr && !py::arg(a[0], "sample_rate", config.sample_rate)) return nullptr;
  if (a[1] != nullptr && !py::arg(a[1], "stereo", config.stereo)) return nullptr;
  return py::new_object<DecoderConfig>(type, config);
}

PyObject* get_sample_rate(PyObject* self, void*) {
  return py::to_py(py::value_of<DecoderConfig>(self).sample_rate);
}
int set_sample_rate(PyObject* self, PyObject* value, void*) {
  if (py::refuse_delete(value)) return -1;
  uint32_t v;
  if (!py::convert(value, v)) return -1;
  py::value_of<DecoderConfig>(self).sample_rate = v;
  return 0;
}
PyObject* get_stereo(PyObject* self, void*) {
  return py::to_py(py::value_of<DecoderConfig>(self).stereo);
}
int set_stereo(PyObject* self, PyObject* value, void*) {
  if (py::refuse_delete(value)) return -1;
  bool v;
  if (!py::convert(value, v)) return -1;
  py::value_of<DecoderConfig>(self).stereo = v;
  return 0;
}

PyGetSetDef getset[] = {
    {"sample_rate", get_sample_rate, set_sample_rate, "Output sample rate in Hz", nullptr},
    {"stereo", get_stereo, set_stereo, "Whether output should be stereo", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<DecoderConfig>)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

py::ProcessType g_type{[] {
  return py::create_class({"VeskAudioDecoderConfig", kDoc, sizeof(Obj), slots, true});
}};

}  // namespace

PyTypeObject* decoder_config_class() { return g_type.get(); }

const DecoderConfig& config_of(PyObject* obj) { return py::value_of<DecoderConfig>(obj); }

}  // namespace vesk_voice::decoder
