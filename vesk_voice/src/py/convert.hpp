// Strict conversions of Python arguments and attribute values to C++ values.
//
// Each converter returns false with the Python error set. `arg(...)` wraps one and adds the note
// "while processing '{name}'" to the failure, as every argument error carries:
//
//   uint32_t peer_id = 0;
//   if (a[1] != nullptr && !arg(a[1], "peer_id", peer_id)) return nullptr;
//
// Integers: int, bool or any object with __index__; outside the target range OverflowError
// "out of range integral type conversion attempted"; other types TypeError "'{type}' object is
// not an instance of 'int'". Floats: anything with __float__ or __index__ (ints included), else
// "... not an instance of 'float'"; 32-bit values round to nearest, values beyond the float
// range become infinities. Every wrong type raises in that one form. bool: only True, False or
// numpy's boolean scalar. str: a str only, as UTF-8. bytes: a bytes object only (not bytearray or
// memoryview).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/exception.hpp"
#include "py/ref.hpp"

namespace vesk_voice::py {

// Python int -> 64-bit value; the narrow ones check their range below.
[[nodiscard]] bool convert_i64(PyObject* obj, int64_t& out);
[[nodiscard]] bool convert_u64(PyObject* obj, uint64_t& out);
PyObject* raise_int_range();  // OverflowError with the range text; returns nullptr

template <std::integral T>
requires(!std::same_as<T, bool>) [[nodiscard]] bool convert(PyObject* obj, T& out) {
  if constexpr (std::is_signed_v<T>) {
    int64_t v;
    if (!convert_i64(obj, v)) return false;
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      raise_int_range();
      return false;
    }
    out = static_cast<T>(v);
  } else {
    uint64_t v;
    if (!convert_u64(obj, v)) return false;
    if (v > std::numeric_limits<T>::max()) {
      raise_int_range();
      return false;
    }
    out = static_cast<T>(v);
  }
  return true;
}

[[nodiscard]] bool convert(PyObject* obj, double& out);
[[nodiscard]] bool convert(PyObject* obj, float& out);
[[nodiscard]] bool convert(PyObject* obj, bool& out);
[[nodiscard]] bool convert(PyObject* obj, std::string& out);
// Borrows the bytes of a `bytes` object: valid while `obj` lives.
[[nodiscard]] bool convert(PyObject* obj, std::span<const uint8_t>& out);
// A sequence of numbers (list, tuple, array, ...), each taken as a 32-bit float; a str is refused.
[[nodiscard]] bool convert(PyObject* obj, std::vector<float>& out);

// `obj` must be an instance of `type` (named `expected` in the error).
[[nodiscard]] bool check_instance(PyObject* obj, PyTypeObject* type, std::string_view expected);

// convert(), with the argument's name noted on failure.
template <class T>
[[nodiscard]] bool arg(PyObject* obj, const char* name, T&& out) {
  if (convert(obj, std::forward<T>(out))) return true;
  add_note(std::string("while processing '") + name + "'");
  return false;
}

// For setters: a deletion (value nullptr) raises AttributeError "property has no deleter".
[[nodiscard]] bool refuse_delete(PyObject* value);

// Python values from C++ ones (new references, nullptr with an error).
inline PyObject* to_py(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
inline PyObject* to_py_bytes(std::span<const uint8_t> b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                   static_cast<Py_ssize_t>(b.size()));
}
inline PyObject* to_py(const char* s) { return PyUnicode_FromString(s); }  // not to_py(bool)
inline PyObject* to_py(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
inline PyObject* to_py(double d) { return PyFloat_FromDouble(d); }
template <std::integral T>
requires(!std::same_as<T, bool>) PyObject* to_py(T v) {
  if constexpr (std::is_signed_v<T>) {
    return PyLong_FromLongLong(v);
  } else {
    return PyLong_FromUnsignedLongLong(v);
  }
}

}  // namespace vesk_voice::py
