#include "encoder_config.hpp"

#include <limits>

#include "py/new_args.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/exception.hpp"
#include "py/type.hpp"

namespace vesk_voice::encoder_config {
namespace {

using Obj = py::Object<EncoderConfig>;

constexpr uint32_t kMaxBitrate = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// A bit rate as libopus can take it: an unsigned number below 2^31.
[[nodiscard]] bool convert_bitrate(PyObject* obj, uint32_t& out) {
  uint32_t v = 0;
  if (!py::convert(obj, v)) return false;
  if (v > kMaxBitrate) {
    py::raise_int_range();
    return false;
  }
  out = v;
  return true;
}

// py::arg(obj, "bitrate_bps", BitrateArg{v}) support (found by argument-dependent lookup).
struct BitrateArg {
  uint32_t& value;
};
[[nodiscard]] bool convert(PyObject* obj, BitrateArg out) {
  return convert_bitrate(obj, out.value);
}

PyObject* make(const EncoderConfig& config) {
  PyTypeObject* type = encoder_config_class();
  if (type == nullptr) return nullptr;
  return py::new_object<EncoderConfig>(type, config);
}

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr py::Param kParams[] = {
      {"sample_rate", py::kOptional},      {"stereo", py::kOptional},
      {"application_voip", py::kOptional}, {"bitrate_bps", py::kOptional},
      {"packet_loss_perc", py::kOptional}, {"position_update_interval_ms", py::kOptional}};
  constexpr py::Signature kSig{"VeskAudioEncoderConfig", kParams};
  PyObject* a[6];
  if (!py::bind_new_args(kSig, args, kwargs, a)) return nullptr;

  EncoderConfig c;
  if (a[0] != nullptr && !py::arg(a[0], "sample_rate", c.sample_rate)) return nullptr;
  if (a[1] != nullptr && !py::arg(a[1], "stereo", c.stereo)) return nullptr;
  if (a[2] != nullptr && !py::arg(a[2], "application_voip", c.application_voip)) return nullptr;
  // None (or nothing) picks the rate for the layout given in this same call.
  c.bitrate_bps = c.stereo ? 128000 : 32000;
  if (a[3] != nullptr && a[3] != Py_None &&
      !py::arg(a[3], "bitrate_bps", BitrateArg{c.bitrate_bps})) {
    return nullptr;
  }
  if (a[4] != nullptr && !py::arg(a[4], "packet_loss_perc", c.packet_loss_perc)) return nullptr;
  if (a[5] != nullptr &&
      !py::arg(a[5], "position_update_interval_ms", c.position_update_interval_ms)) {
    return nullptr;
  }
  return py::new_object<EncoderConfig>(type, c);
}

// The static constructors: a rate, everything else fixed.
template <bool Stereo>
PyObject* preset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param kParams[] = {{"sample_rate"}};
  constexpr py::Signature kSig{
      Stereo ? "VeskAudioEncoderConfig.music_stereo" : "VeskAudioEncoderConfig.voice_mono",
      kParams};
  PyObject* a[1];
  if (!py::bind_args(kSig, args, nargs, kwnames, a)) return nullptr;
  EncoderConfig c;
  if (!py::arg(a[0], "sample_rate", c.sample_rate)) return nullptr;
  c.stereo = Stereo;
  c.application_voip = !Stereo;
  c.bitrate_bps = Stereo ? 128000 : 32000;
  c.packet_loss_perc = 15;
  c.position_update_interval_ms = 0;
  return make(c);
}

template <auto Field>
PyObject* get_field(PyObject* self, void*) {
  return py::to_py(py::value_of<EncoderConfig>(self).*Field);
}

template <auto Field>
int set_field(PyObject* self, PyObject* value, void*) {
  if (py::refuse_delete(value)) return -1;
  auto v = py::value_of<EncoderConfig>(self).*Field;
  if (!py::convert(value, v)) return -1;
  py::value_of<EncoderConfig>(self).*Field = v;
  return 0;
}

int set_bitrate(PyObject* self, PyObject* value, void*) {
  if (py::refuse_delete(value)) return -1;
  uint32_t v = 0;
  if (!convert_bitrate(value, v)) return -1;
  py::value_of<EncoderConfig>(self).bitrate_bps = v;
  return 0;
}

PyGetSetDef g_getset[] = {
    {"sample_rate", get_field<&EncoderConfig::sample_rate>, set_field<&EncoderConfig::sample_rate>,
     "Input sample rate in Hz (will be resampled internally)", nullptr},
    {"stereo", get_field<&EncoderConfig::stereo>, set_field<&EncoderConfig::stereo>,
     "Whether input audio is stereo", nullptr},
    {"application_voip", get_field<&EncoderConfig::application_voip>,
     set_field<&EncoderConfig::application_voip>,
     "Whether to optimize for voice (VoIP) or music/audio", nullptr},
    {"bitrate_bps", get_field<&EncoderConfig::bitrate_bps>, set_bitrate,
     "Target bitrate in bits per second", nullptr},
    {"packet_loss_perc", get_field<&EncoderConfig::packet_loss_perc>,
     set_field<&EncoderConfig::packet_loss_perc>,
     "Expected packet loss percentage (for FEC tuning)", nullptr},
    {"position_update_interval_ms", get_field<&EncoderConfig::position_update_interval_ms>,
     set_field<&EncoderConfig::position_update_interval_ms>,
     "Interval in milliseconds at which positions are re-sent even without changes; 0 disables\n"
     "periodic updates so positions only go out when they change",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"voice_mono", py::as_cfunction(preset<false>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "voice_mono(sample_rate)\n--\n\nCreate configuration optimized for mono voice."},
    {"music_stereo", py::as_cfunction(preset<true>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "music_stereo(sample_rate)\n--\n\nCreate configuration optimized for stereo music/audio."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<EncoderConfig>)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

constexpr const char* kDoc =
    "VeskAudioEncoderConfig(sample_rate=48000, stereo=False, application_voip=True, "
    "bitrate_bps=None, packet_loss_perc=15, position_update_interval_ms=0)\n--\n\n"
    "Configuration for creating an VESK audio encoder.";

}  // namespace

PyTypeObject* encoder_config_class() {
  static py::ProcessType type{[] {
    return py::create_class({"VeskAudioEncoderConfig", kDoc, sizeof(Obj), g_slots, true});
  }};
  return type.get();
}

const EncoderConfig* from_py(PyObject* obj) {
  PyTypeObject* type = encoder_config_class();
  if (type == nullptr) return nullptr;
  if (!py::check_instance(obj, type, "VeskAudioEncoderConfig")) return nullptr;
  return &py::value_of<EncoderConfig>(obj);
}

}  // namespace vesk_voice::encoder_config
