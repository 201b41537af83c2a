// VeskAudioDecoderConfig: the decoder's output format as a mutable Python value.
#pragma once

#include <cstdint>

#include "py/class.hpp"

namespace vesk_voice::decoder {

struct DecoderConfig {
  uint32_t sample_rate = 48000;
  bool stereo = false;
};

struct DecoderConfigSpec {
  using State = DecoderConfig;
  static constexpr const char* kName = "VeskAudioDecoderConfig";
  static constexpr const char* kDoc = "Configuration for creating an VESK audio decoder.";
  static void define(py::Builder<DecoderConfigSpec>& c);
};

// The class, built on first use; borrowed, nullptr with an error.
inline PyTypeObject* decoder_config_class() { return py::Class<DecoderConfigSpec>::type(); }

}  // namespace vesk_voice::decoder
