#include "py/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "py/memory.hpp"

namespace vesk_voice::py {

PyObject* raise_int_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return nullptr;
}

namespace {

// An int, a bool or an object with __index__; anything else is refused in the binding's
// wording rather than the interpreter's ("... cannot be interpreted as an integer").
bool is_integer_like(PyObject* obj) { return PyLong_Check(obj) || PyIndex_Check(obj); }

// A float, an int or an object with __float__ or __index__.
bool is_real_like(PyObject* obj) {
  if (PyFloat_Check(obj) || PyLong_Check(obj)) return true;
  PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
  return number != nullptr && (number->nb_float != nullptr || number->nb_index != nullptr);
}

}  // namespace

bool convert_i64(PyObject* obj, int64_t& out) {
  if (!is_integer_like(obj)) return raise_not_instance(obj, "int");
  PyRef index{PyNumber_Index(obj)};
  if (!index) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow != 0) {
    raise_int_range();
    return false;
  }
  out = v;
  return true;
}

bool convert_u64(PyObject* obj, uint64_t& out) {
  if (!is_integer_like(obj)) return raise_not_instance(obj, "int");
  PyRef index{PyNumber_Index(obj)};
  if (!index) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    raise_int_range();
    return false;
  }
  if (overflow == 0) {
    out = static_cast<uint64_t>(v);
    return true;
  }
  unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      raise_int_range();
    }
    return false;
  }
  out = u;
  return true;
}

bool convert(PyObject* obj, double& out) {
  if (!is_real_like(obj)) return raise_not_instance(obj, "float");
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert(PyObject* obj, float& out) {
  double v;
  if (!convert(obj, v)) return false;
  // Narrowing a finite double beyond the float range is undefined: saturate to infinity.
  if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
    out = v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  } else {
    out = static_cast<float>(v);
  }
  return true;
}

namespace {

// numpy.bool_ (numpy.bool in numpy 2) without importing numpy.
bool is_numpy_bool(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

}  // namespace

bool convert(PyObject* obj, bool& out) {
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  if (is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  return raise_not_instance(obj, "bool");
}

bool convert(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) return raise_not_instance(obj, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<size_t>(size));
  return true;
}

bool convert(PyObject* obj, std::span<const uint8_t>& out) {
  if (!PyBytes_Check(obj)) return raise_not_instance(obj, "bytes");
  out = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)),
         static_cast<size_t>(PyBytes_GET_SIZE(obj))};
  return true;
}

bool convert(PyObject* obj, std::vector<float>& out) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(obj)) return raise_not_instance(obj, "Sequence");
  // The length is only a hint: it may be huge (range(2**62)) or wrong. A length that cannot be
  // held fails up front; a length that fails (or exceeds the machine size) raises its error.
  Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    hint = 0;
  }
  if (!fits_in_memory(static_cast<size_t>(hint), sizeof(float))) {
    PyErr_NoMemory();
    return false;
  }
  PyRef iter{PyObject_GetIter(obj)};
  if (!iter) return false;
  constexpr size_t kMaxReserved = size_t{1} << 20;  // more only as items really arrive
  std::vector<float> values;
  values.reserve(std::min(static_cast<size_t>(hint), kMaxReserved));
  while (PyRef item{PyIter_Next(iter.get())}) {
    float v;
    if (!convert(item.get(), v)) return false;
    // A sequence that yields far more than it said: stop before memory runs out.
    if (values.size() == values.capacity() &&
        !fits_in_memory(values.capacity() * 2 + 1, sizeof(float))) {
      PyErr_NoMemory();
      return false;
    }
    values.push_back(v);
  }
  if (PyErr_Occurred()) return false;
  out = std::move(values);
  return true;
}

bool check_instance(PyObject* obj, PyTypeObject* type, std::string_view expected) {
  if (PyObject_TypeCheck(obj, type)) return true;
  return raise_not_instance(obj, expected);
}

bool refuse_delete(PyObject* value) {
  if (value != nullptr) return false;
  PyErr_SetString(PyExc_AttributeError, "property has no deleter");
  return true;
}

}  // namespace vesk_voice::py
