/*
 * Defines two Python classes over the zef VAD state types: VeskVadSensitivity holds one attack and
 * release pair, and VeskVadConfig holds optional voice-activity and volume-gate pairs.
 * Constructors fill omitted arguments from defaults. The config's getters return new sensitivity
 * objects, and its setters copy from one or clear on None. The public convert lets other bindings
 * take a VeskVadConfig argument by copying its state.
 */
#include "vad_config.hpp"

#include <optional>

#include "py/convert.hpp"

namespace vesk_voice::vad_config {
namespace {

using zef::audio::vad::SensitivityRange;
using zef::audio::vad::VadProcessorConfig;

// ---- VeskVadSensitivity ----

SensitivityRange create_sensitivity(std::optional<float> attack, std::optional<float> release) {
  SensitivityRange r;  // 0.9 and 0.8
  // value_or keeps the state type's default for an argument that was not given.
  r.attack_threshold = attack.value_or(r.attack_threshold);
  r.release_threshold = release.value_or(r.release_threshold);
  return r;
}

// The float thresholds are widened to double for Python; the setters narrow the value back to
// float.
double get_attack(const SensitivityRange& r) { return r.attack_threshold; }
void set_attack(SensitivityRange& r, float v) { r.attack_threshold = v; }
double get_release(const SensitivityRange& r) { return r.release_threshold; }
void set_release(SensitivityRange& r, float v) { r.release_threshold = v; }

// ---- VeskVadConfig ----

// None or a VeskVadSensitivity, whose thresholds are copied.
struct RangeOrNone {
  std::optional<SensitivityRange> value;
};
// None clears the optional. A VeskVadSensitivity has its thresholds copied, so later changes to it
// do not reach the configuration. Anything else fails through check_instance.
[[nodiscard]] bool convert(PyObject* obj, RangeOrNone& out) {
  if (obj == Py_None) {
    out.value.reset();
    return true;
  }
  if (!py::check_instance(obj, sensitivity_class(), "VeskVadSensitivity")) return false;
  out.value = py::Class<SensitivitySpec>::state(obj);
  return true;
}

VadProcessorConfig create_config(std::optional<RangeOrNone> voice_activity,
                                 std::optional<RangeOrNone> volume_gate) {
  VadProcessorConfig c;
  // None (or nothing) means the default thresholds for voice activity, but no volume gate.
  c.voice_activity =
      (voice_activity && voice_activity->value) ? voice_activity->value : SensitivityRange{};
  // An omitted volume_gate keeps VadProcessorConfig's own default; an explicit None clears it.
  if (volume_gate) c.volume_gate = volume_gate->value;
  return c;
}

// Wraps a default VadProcessorConfig without create_config's step of filling in default
// voice-activity thresholds.
PyObject* disabled() { return py::Class<VadConfigSpec>::wrap(VadProcessorConfig{}); }

// Getters return a new VeskVadSensitivity: changing it does not change the configuration.
PyObject* range_to_py(const std::optional<SensitivityRange>& r) {
  if (!r) Py_RETURN_NONE;
  return py::Class<SensitivitySpec>::wrap(*r);
}
PyObject* get_voice_activity(const VadProcessorConfig& c) { return range_to_py(c.voice_activity); }
// Assigning None clears the pair, unlike the constructor, where None picks the default thresholds.
void set_voice_activity(VadProcessorConfig& c, RangeOrNone r) { c.voice_activity = r.value; }
PyObject* get_volume_gate(const VadProcessorConfig& c) { return range_to_py(c.volume_gate); }
void set_volume_gate(VadProcessorConfig& c, RangeOrNone r) { c.volume_gate = r.value; }

}  // namespace

void SensitivitySpec::define(py::Builder<SensitivitySpec>& c) {
  c.constructor<&create_sensitivity>(
      {{"attack_threshold", "0.9"}, {"release_threshold", "0.8"}},
      "The attack threshold applies while no voice is detected, the release threshold while it\n"
      "is: speech probabilities (0 to 1) for voice activity, levels in dBFS for the volume gate.");
  c.property<&get_attack, &set_attack>("attack_threshold",
                                       "Threshold for triggering voice activity detection");
  c.property<&get_release, &set_release>("release_threshold",
                                         "Threshold for releasing voice activity detection");
}

void VadConfigSpec::define(py::Builder<VadConfigSpec>& c) {
  c.constructor<&create_config>(
      {{"voice_activity", "None"}, {"volume_gate", "None"}},
      "voice_activity: speech-probability thresholds of the RNN detector; None (the default)\n"
      "    gives attack 0.9 and release 0.8.\n"
      "volume_gate: level thresholds in dBFS; None (the default) leaves the gate off.\n"
      "Use VeskVadConfig.disabled() or assign None to voice_activity to turn detection off.");
  c.static_method<&disabled>("disabled", {}, "Create a configuration that disables VAD entirely.");
  c.property<&get_voice_activity, &set_voice_activity>(
      "voice_activity", "Voice activity sensitivity (None to disable)");
  c.property<&get_volume_gate, &set_volume_gate>("volume_gate",
                                                 "Volume gate sensitivity (None to disable)");
}

// Copies the instance's whole state into the caller's VadProcessorConfig; a non-instance fails
// with an error from check_instance.
bool convert(PyObject* obj, ConfigArg out) {
  if (!py::check_instance(obj, vad_config_class(), "VeskVadConfig")) return false;
  out.out = py::Class<VadConfigSpec>::state(obj);
  return true;
}

}  // namespace vesk_voice::vad_config
