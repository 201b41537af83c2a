// What the binding keeps per interpreter: its class and exception types, the standard-library
// objects it looks up once, and the async bridge. The main interpreter and every subinterpreter
// build their own on first use and release them when the interpreter is cleared, so no Python
// object made in one interpreter is reached from another.
//
//   PyObject* type = py::interpreter_object(&g_key, [](const void*) { return make_type(); });
#pragma once

#include <cstdint>

#include "py/ref.hpp"

namespace vesk_voice::py {

// The object kept under `key` (an address owned by the caller) in the calling thread's
// interpreter; `build(key)` makes it (a new reference) the first time it is asked for there.
// Borrowed: it lives until the interpreter is cleared. nullptr with an error. GIL held.
using BuildObject = PyObject* (*)(const void* key);
PyObject* interpreter_object(const void* key, BuildObject build);

// The calling thread's attached interpreter's id, or -1 when the thread holds no thread state
// (it does not hold the GIL). Ids are never reused within a process.
int64_t attached_interpreter_id();

}  // namespace vesk_voice::py
