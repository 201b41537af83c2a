// VeskAudioDecoderConfig: the decoder's output format as a mutable Python value.
#pragma once

#include <cstdint>
#include <span>

#include "py/args.hpp"
#include "py/ref.hpp"

namespace vesk_voice::decoder {

struct DecoderConfig {
  uint32_t sample_rate = 48000;
  bool stereo = false;
};

// The class, built on first use; borrowed, nullptr with an error.
PyTypeObject* decoder_config_class();

// The config held by an instance of the class (the caller checked the type).
const DecoderConfig& config_of(PyObject* obj);

}  // namespace vesk_voice::decoder
