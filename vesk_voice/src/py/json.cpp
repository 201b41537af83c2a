/*
 * Converts Python values to ruvo_common JSON values and back. to_json guards each level against
 * runaway recursion and hands off to convert_value. convert_value picks a branch by exact type
 * checks first, then by collections.abc membership, then by dataclass fields. Containers recurse
 * through items_to_array and mapping_to_object, which call to_json again for each element, and
 * objects are passed through json::sorted_unique once built. from_json walks the other way,
 * building new Python objects and decoding strings with invalid UTF-8 replaced.
 */
#include "py/json.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "py/exception.hpp"
#include "py/interpreter.hpp"

namespace vesk_voice::py {
namespace json = ruvo_common::json;
namespace {

bool str_of(PyObject* s, std::string& out) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<size_t>(size));
  return true;
}

bool int_to_json(PyObject* obj, json::Value& out) {
  int overflow = 0;
  // A value that fits in int64 is stored as signed. A positive overflow is tried next as uint64:
  // 2**63 overflows signed but fits unsigned and becomes a UInt value.
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow == 0) {
    out = json::Value(static_cast<int64_t>(v));
    return true;
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      out = json::Value(static_cast<uint64_t>(u));
      return true;
    }
    PyErr_Clear();
  }
  // Beyond 64 bits: still a 128-bit number is "out of range" for JSON; larger ones are the
  // interpreter's overflow.
  PyRef bits{PyObject_CallMethod(obj, "bit_length", nullptr)};
  if (!bits) return false;
  long n = PyLong_AsLong(bits.get());
  if (n == -1 && PyErr_Occurred()) return false;
  // So 2**100 and -2**100 give "JSON number out of range", while 2**128 (129 bits) gives
  // OverflowError. A negative value gets the range error only up to 127 bits.
  if (n > 128 || (overflow < 0 && n > 127)) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert");
  } else {
    PyErr_SetString(PyExc_Exception, "JSON number out of range");
  }
  return false;
}

bool items_to_array(PyObject* iterable, json::Value& out) {
  PyRef iter{PyObject_GetIter(iterable)};
  if (!iter) return false;
  json::Array items;
  // PyIter_Next returns nullptr both at the end and on an error, so the check after the loop tells
  // them apart. A failed element returns at once and leaves `out` untouched.
  while (PyRef item{PyIter_Next(iter.get())}) {
    json::Value v;
    if (!to_json(item.get(), v)) return false;
    items.push_back(std::move(v));
  }
  if (PyErr_Occurred()) return false;
  out = json::Value(std::move(items));
  return true;
}

bool add_member(json::Object& object, PyObject* key, PyObject* value) {
  // Only str keys are accepted, in the non-dict mapping branch too; int or tuple keys fail here
  // rather than being turned into strings.
  if (!PyUnicode_Check(key)) {
    PyErr_SetString(PyExc_TypeError, "dict keys must have type str");
    return false;
  }
  std::string k;
  json::Value v;
  if (!str_of(key, k) || !to_json(value, v)) return false;
  object.emplace_back(std::move(k), std::move(v));
  return true;
}

bool mapping_to_object(PyObject* mapping, json::Value& out) {
  json::Object object;
  if (PyDict_Check(mapping)) {
    // Items are copied first: a value's conversion may run Python code that changes the dict.
    PyRef items{PyDict_Items(mapping)};
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      // PyDict_Items gives a list of 2-tuples, so the unchecked macros are used on the copy, which
      // the PyRef keeps alive even if the dict changes.
      if (!add_member(object, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1))) return false;
    }
    // The copy kept the walk safe; a dict that changed meanwhile is still the caller's fault.
    if (PyDict_GET_SIZE(mapping) != PyList_GET_SIZE(items.get())) {
      raise_fault("dictionary changed size during iteration");
      return false;
    }
  } else {
    PyRef items{PyMapping_Items(mapping)};
    if (!items) return false;
    PyRef iter{PyObject_GetIter(items.get())};
    if (!iter) return false;
    while (PyRef pair{PyIter_Next(iter.get())}) {
      // Each item of a general mapping's items() is read by index, so any pair-like sequence
      // works. When the key cannot be read, the value is not fetched, and the null value returns
      // false.
      PyRef key{PySequence_GetItem(pair.get(), 0)};
      PyRef value{key ? PySequence_GetItem(pair.get(), 1) : nullptr};
      if (!value || !add_member(object, key.get(), value.get())) return false;
    }
    if (PyErr_Occurred()) return false;
  }
  out = json::Value(json::sorted_unique(std::move(object)));
  return true;
}

bool dataclass_to_object(PyObject* obj, PyObject* fields, json::Value& out) {
  json::Object object;
  // PyMapping_Keys returns a list, so the list macros apply. Each name is then read from the
  // instance with getattr, so properties defined on the class run.
  PyRef names{PyMapping_Keys(fields)};
  if (!names) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(names.get(), i);
    PyRef value{PyObject_GetAttr(obj, name)};
    if (!value || !add_member(object, name, value.get())) return false;
  }
  out = json::Value(json::sorted_unique(std::move(object)));
  return true;
}

// isinstance(obj, collections.abc.{name}): 1, 0, or -1 with an error. The abstract classes are
// looked up once per interpreter and kept (collections.abc is always loaded by the interpreter's
// startup); `name` is the key, so it must be one of the literals below.
int is_abc_instance(PyObject* obj, const char* name) {
  PyObject* cls = interpreter_object(name, [](const void* key) -> PyObject* {
    PyRef abc{PyImport_ImportModule("collections.abc")};
    return abc ? PyObject_GetAttrString(abc.get(), static_cast<const char*>(key)) : nullptr;
  });
  return cls == nullptr ? -1 : PyObject_IsInstance(obj, cls);
}

constexpr const char kSequence[] = "Sequence";
constexpr const char kMapping[] = "Mapping";

bool convert_value(PyObject* obj, json::Value& out) {
  if (obj == Py_None) {
    out = json::Value(nullptr);
    return true;
  }
  // Exact built-in checks come before the abc checks. bool is tested before int because it is an
  // int subclass, and str and bytes are handled before Sequence would claim them.
  if (PyBool_Check(obj)) {
    out = json::Value(obj == Py_True);
    return true;
  }
  if (PyLong_Check(obj)) return int_to_json(obj, out);
  if (PyList_Check(obj) || PyTuple_Check(obj)) return items_to_array(obj, out);
  if (PyDict_Check(obj)) return mapping_to_object(obj, out);
  if (PyUnicode_Check(obj)) {
    std::string s;
    if (!str_of(obj, s)) return false;
    out = json::Value(std::move(s));
    return true;
  }
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    PyErr_SetString(PyExc_Exception, "invalid type: byte array, expected any valid JSON value");
    return false;
  }
  if (PyFloat_Check(obj)) {
    double d = PyFloat_AS_DOUBLE(obj);
    // NaN and the infinities become null, since JSON has no literal for them: float('inf') gives
    // null.
    out = std::isfinite(d) ? json::Value(d) : json::Value(nullptr);
    return true;
  }
  if (PyAnySet_Check(obj)) return items_to_array(obj, out);
  int is = is_abc_instance(obj, kSequence);
  // `is` is -1 when the abc lookup fails, and then its exception stands and false is returned; 1
  // converts, and 0 falls through to the next test.
  if (is != 0) return is > 0 && items_to_array(obj, out);
  is = is_abc_instance(obj, kMapping);
  if (is != 0) return is > 0 && mapping_to_object(obj, out);
  PyRef fields{PyObject_GetAttrString(obj, "__dataclass_fields__")};
  // A dataclass type itself also has __dataclass_fields__, so only instances are converted; a
  // class object falls through to the unsupported-type error.
  if (fields && !PyType_Check(obj)) return dataclass_to_object(obj, fields.get(), out);
  if (!fields) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
  }
  PyRef qualname{PyType_GetQualName(Py_TYPE(obj))};
  if (!qualname) return false;
  PyErr_Format(PyExc_TypeError, "unsupported type %U", qualname.get());
  return false;
}

}  // namespace

bool to_json(PyObject* obj, json::Value& out) {
  // A list holding itself would otherwise recurse until the C stack runs out.
  if (Py_EnterRecursiveCall(" while converting a Python object to JSON") != 0) return false;
  bool ok = convert_value(obj, out);
  Py_LeaveRecursiveCall();
  return ok;
}

PyObject* from_json(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::Null:
      Py_RETURN_NONE;
    case json::Value::Type::Bool:
      return Py_NewRef(value.as_bool() ? Py_True : Py_False);
    case json::Value::Type::UInt:
      return PyLong_FromUnsignedLongLong(value.as_u64());
    case json::Value::Type::Int:
      return PyLong_FromLongLong(value.as_i64());
    case json::Value::Type::Float:
      return PyFloat_FromDouble(value.as_f64());
    case json::Value::Type::String: {
      const std::string& s = value.as_string();
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    }
    case json::Value::Type::Array: {
      const json::Array& items = value.as_array();
      // The list is filled in place with PyList_SET_ITEM, which steals `item`. On a failure the
      // PyRef drops the partly filled list, whose empty slots are still nullptr.
      PyRef list{PyList_New(static_cast<Py_ssize_t>(items.size()))};
      if (!list) return nullptr;
      for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = from_json(items[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      return list.release();
    }
    case json::Value::Type::Object: {
      // Keys in ascending byte order, as every object the system hands out; of repeated keys
      // the last one wins.
      const json::Object& members = value.as_object();
      // Members are ordered by key with stable_sort, so among equal keys the later member is
      // inserted later and overwrites the earlier one: {"a":1,"a":2} gives {'a': 2}.
      std::vector<size_t> order(members.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return members[a].first < members[b].first; });
      PyRef dict{PyDict_New()};
      if (!dict) return nullptr;
      for (size_t i : order) {
        const auto& [key, member] = members[i];
        PyRef k{PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace")};
        PyRef v{k ? from_json(member) : nullptr};
        if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
      }
      return dict.release();
    }
  }
  Py_RETURN_NONE;
}

}  // namespace vesk_voice::py
