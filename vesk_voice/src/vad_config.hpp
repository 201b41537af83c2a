// VeskVadSensitivity and VeskVadConfig: the settings of a voice activity effect as mutable
// Python values (a pair of thresholds; two optional pairs).
#pragma once

#include <zef/audio/vad.hpp>

#include "py/class.hpp"

namespace vesk_voice::vad_config {

struct SensitivitySpec {
  using State = zef::audio::vad::SensitivityRange;
  static constexpr const char* kName = "VeskVadSensitivity";
  static constexpr const char* kDoc = "Voice activity threshold configuration.";
  static void define(py::Builder<SensitivitySpec>& c);
};

struct VadConfigSpec {
  using State = zef::audio::vad::VadProcessorConfig;
  static constexpr const char* kName = "VeskVadConfig";
  static constexpr const char* kDoc = "Configuration for Voice Activity Detection effect.";
  static void define(py::Builder<VadConfigSpec>& c);
};

// The classes (created on first use, kept for the process); borrowed, nullptr with an error.
inline PyTypeObject* sensitivity_class() { return py::Class<SensitivitySpec>::type(); }
inline PyTypeObject* vad_config_class() { return py::Class<VadConfigSpec>::type(); }

// py::arg(obj, "config", ConfigArg{out}): an instance of VeskVadConfig (copied), else TypeError.
struct ConfigArg {
  zef::audio::vad::VadProcessorConfig& out;
};
[[nodiscard]] bool convert(PyObject* obj, ConfigArg out);

}  // namespace vesk_voice::vad_config
