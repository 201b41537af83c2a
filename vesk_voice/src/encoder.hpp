// VeskEncoder: the binding's audio encoder class.
#pragma once

#include "py/ref.hpp"

namespace vesk_voice::encoder {

// The class (created on first use, kept for the process); borrowed, nullptr with an error.
PyTypeObject* encoder_class();

}  // namespace vesk_voice::encoder
