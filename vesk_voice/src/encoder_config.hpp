// VeskAudioEncoderConfig: the settings a VeskEncoder is built from, a mutable value object.
#pragma once

#include <cstdint>

#include "py/class.hpp"

namespace vesk_voice::encoder_config {

struct EncoderConfig {
  uint32_t sample_rate = 48000;
  bool stereo = false;
  bool application_voip = true;
  // Below 2^31: larger values would reach libopus as negative codes.
  uint32_t bitrate_bps = 32000;
  uint32_t packet_loss_perc = 15;
  uint64_t position_update_interval_ms = 0;
};

struct EncoderConfigSpec {
  using State = EncoderConfig;
  static constexpr const char* kName = "VeskAudioEncoderConfig";
  static constexpr const char* kDoc = "Configuration for creating an VESK audio encoder.";
  static void define(py::Builder<EncoderConfigSpec>& c);
};

// The class (created on first use, kept for the process); borrowed, nullptr with an error.
inline PyTypeObject* encoder_config_class() { return py::Class<EncoderConfigSpec>::type(); }

}  // namespace vesk_voice::encoder_config
