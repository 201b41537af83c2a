// VeskEvent: one event text of a room (a server event as JSON, a "RoomStatusChanged" text of
// the sink, a "PeerChanged" text of the cipher), turned into a Python dict when delivered.
#pragma once

#include <string>

#include "py/ref.hpp"

namespace vesk_voice::room {

// Under the GIL: the text parsed (with the JSON reader's nesting limit, so a peer's deep data
// cannot exhaust the stack) and converted: objects to dicts with sorted keys, arrays to lists,
// and so on. A text that is not JSON gives a VeskError instance "invalid rpc format: {}", a
// value that cannot be converted one with "failed to pythonize rpc: {}"; `is_error` is set.
PyObject* event_to_python(const std::string& text, bool& is_error);

}  // namespace vesk_voice::room
