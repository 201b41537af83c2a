// VeskPosition: a read-only snapshot of one channel position carried in a datagram header.
#pragma once

#include <ruvo_common/position.hpp>

#include "py/class.hpp"

namespace vesk_voice::decoder {

struct PositionValue {
  float x, y, z;
  uint8_t channel;
};

struct PositionSpec {
  using State = PositionValue;
  static constexpr const char* kName = "VeskPosition";
  static constexpr const char* kDoc =
      "A 3D position on a channel, as carried in a datagram header.";
  static void define(py::Builder<PositionSpec>& c);
};

PyTypeObject* position_class();

// A new VeskPosition for `position` (new reference, nullptr with an error).
PyObject* new_position(const ruvo_common::position::Position& position);

}  // namespace vesk_voice::decoder
