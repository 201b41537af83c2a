// VeskApmConfig: the settings of an audio processing effect as a mutable Python value.
#pragma once

#include <cstdint>
#include <zef/audio/apm.hpp>

#include "py/class.hpp"

namespace vesk_voice::apm_config {

struct ApmConfig {
  bool echo_canceller = false;
  bool high_pass_filter = false;
  bool transient_suppressor = false;
  int8_t noise_suppression_level = 0;  // VeskNoiseSuppressionLevel: None 0, Low 1 .. VeryHigh 4
  int8_t gain_controller_version = 0;  // VeskGainControllerVersion: None 0, V1 1, V2 2
};

struct ApmConfigSpec {
  using State = ApmConfig;
  static constexpr const char* kName = "VeskApmConfig";
  static constexpr const char* kDoc = "Configuration for Audio Processing Module effect.";
  static void define(py::Builder<ApmConfigSpec>& c);
};

// The engine's settings for a configuration.
zef::audio::apm::ApmSettings to_settings(const ApmConfig& config);

// The class (created on first use, kept for the process); borrowed, nullptr with an error.
inline PyTypeObject* apm_config_class() { return py::Class<ApmConfigSpec>::type(); }

// py::arg(obj, "config", ConfigArg{out}): an instance of VeskApmConfig, else TypeError.
struct ConfigArg {
  zef::audio::apm::ApmSettings& out;
};
[[nodiscard]] bool convert(PyObject* obj, ConfigArg out);

}  // namespace vesk_voice::apm_config
