// VeskViConfig: the settings of a voice isolation effect, a mutable value object that
// VeskPipeline.insert_vi and set_vi_config read when called.
#pragma once

#include "py/class.hpp"

namespace vesk_voice::pipeline {

struct ViConfig {
  bool enabled = true;
  float attenuation_limit_db = 100.0f;
};

struct ViConfigSpec {
  using State = ViConfig;
  static constexpr const char* kName = "VeskViConfig";
  static constexpr const char* kDoc =
      "Configuration for the Voice Isolation effect.\n\n"
      "The effect is based on DeepFilterNet: a neural network separates speech from background\n"
      "sound. The first effect loads the inference model; further effects share it.";
  static void define(py::Builder<ViConfigSpec>& c);
};

// The class (created on first use, kept for the process); borrowed, nullptr with an error.
inline PyTypeObject* vi_config_class() { return py::Class<ViConfigSpec>::type(); }

}  // namespace vesk_voice::pipeline
