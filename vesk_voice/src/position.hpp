// VeskPosition: a read-only snapshot of one channel position carried in a datagram header.
#pragma once

#include <ruvo_common/position.hpp>

#include "py/ref.hpp"

namespace vesk_voice::decoder {

PyTypeObject* position_class();

// A new VeskPosition for `position` (new reference, nullptr with an error).
PyObject* new_position(const ruvo_common::position::Position& position);

}  // namespace vesk_voice::decoder
