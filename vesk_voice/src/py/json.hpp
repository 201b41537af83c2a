// Python values <-> JSON values (ruvo_common::json::Value).
//
// to_json, rows tried in order: None -> null; bool; int (and subclasses) -> integer, outside
// both 64-bit ranges Exception "JSON number out of range" (beyond 128 bits the interpreter's
// OverflowError); list, tuple -> array; dict -> object, keys must be str (TypeError "dict keys
// must have type str"); str; bytes, bytearray -> Exception "invalid type: byte array, ...";
// float -> number, NaN and infinities -> null; set, frozenset, other sequences -> array; other
// mappings -> object; dataclass instances -> object of their fields; anything else TypeError
// "unsupported type {qualified name}". Every object comes out with its keys in ascending byte
// order. Self-containing or very deep values stop with RecursionError. Containers are walked
// holding strong references; a dict whose size changes while its values are converted (by
// code run during the conversion) raises the fault exception.
//
// from_json: object -> dict, array -> list, string -> str, integer -> int, other number ->
// float, true/false -> bool, null -> None.
#pragma once

#include <ruvo_common/json/value.hpp>

#include "py/ref.hpp"

namespace vesk_voice::py {

// False with the Python error set.
[[nodiscard]] bool to_json(PyObject* obj, ruvo_common::json::Value& out);

// A new reference, or nullptr with an error.
PyObject* from_json(const ruvo_common::json::Value& value);

}  // namespace vesk_voice::py
