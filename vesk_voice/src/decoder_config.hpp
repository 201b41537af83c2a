// VeskAudioDecoderConfig: the decoder's output format as a mutable Python value, and the
// binding of a constructor's (args, kwargs) to named parameters that the decoder shares.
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

// bind_args for tp_new: the positional tuple and the keyword dict (may be nullptr).
[[nodiscard]] bool bind_new_args(const py::Signature& sig, PyObject* args, PyObject* kwargs,
                                 std::span<PyObject*> out);

}  // namespace vesk_voice::decoder
