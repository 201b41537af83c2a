#include "event.hpp"

#include <ruvo_common/json/read.hpp>
#include <string_view>

#include "error.hpp"
#include "py/exception.hpp"
#include "py/json.hpp"

namespace vesk_voice::room {

namespace {

// Whether the interpreter's decoder reads `text` as the JSON reader would: arrays and objects
// nested at most `limit` deep, no run of 20 digits (an integer beyond 64 bits, which the
// reader makes a float), no exponent of three digits (which the reader may refuse) and no
// surrogate escape. Strings are otherwise skipped.
bool decoder_reads_alike(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  std::size_t digits = 0;  // in the current run
  bool exponent = false;   // the current run follows an 'e' or 'E'
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // A \uD... escape is half a surrogate pair, which the reader checks more strictly.
        if (i + 2 < text.size() && text[i + 1] == 'u' && (text[i + 2] | 0x20) == 'd') return false;
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c >= '0' && c <= '9') {
      if (++digits >= (exponent ? 3u : 20u)) return false;
      continue;
    }
    digits = 0;
    if (c == 'e' || c == 'E') {
      exponent = true;
      continue;
    }
    if (c != '+' && c != '-') exponent = false;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Gives every dict in `value` its keys in ascending order, as the JSON reader's conversion
// does. False with the Python error set.
bool sort_keys(PyObject* value) {
  if (PyList_Check(value)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      PyObject* item = PyList_GET_ITEM(value, i);  // borrowed
      if ((PyList_Check(item) || PyDict_Check(item)) && !sort_keys(item)) return false;
    }
    return true;
  }
  if (!PyDict_Check(value)) return true;
  py::PyRef keys{PyDict_Keys(value)};
  if (!keys) return false;
  Py_ssize_t pos = 0;
  PyObject* key;   // borrowed
  PyObject* item;  // borrowed
  while (PyDict_Next(value, &pos, &key, &item)) {
    if ((PyList_Check(item) || PyDict_Check(item)) && !sort_keys(item)) return false;
  }
  py::PyRef sorted{PySequence_List(keys.get())};
  if (!sorted || PyList_Sort(sorted.get()) < 0) return false;
  const int same = PyObject_RichCompareBool(keys.get(), sorted.get(), Py_EQ);
  if (same != 0) return same > 0;
  // Rebuilt in key order: a str's code point order is the byte order of its UTF-8.
  py::PyRef copy{PyDict_Copy(value)};
  if (!copy) return false;
  PyDict_Clear(value);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted.get()); ++i) {
    PyObject* k = PyList_GET_ITEM(sorted.get(), i);        // borrowed
    PyObject* v = PyDict_GetItemWithError(copy.get(), k);  // borrowed
    if (v == nullptr || PyDict_SetItem(value, k, v) < 0) return false;
  }
  return true;
}

// The interpreter's JSON decoder builds the objects straight from the text; going through a
// JSON value first would cost some 40 bytes per element of a large array (a megabyte of user
// data arrives as an array of a million numbers). Null, with the Python error set, for a text
// it refuses or reads otherwise than the JSON reader would (NaN and infinities).
PyObject* decode(const std::string& text) {
  py::PyRef module{PyImport_ImportModule("json")};
  py::PyRef loads{module ? PyObject_GetAttrString(module.get(), "loads") : nullptr};
  py::PyRef str{
      loads ? PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict")
            : nullptr};
  if (!str) return nullptr;
  py::PyRef args{PyTuple_Pack(1, str.get())};
  py::PyRef kwargs{args ? PyDict_New() : nullptr};
  // int() refuses "NaN", "Infinity" and "-Infinity", which the JSON reader refuses too.
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "parse_constant",
                                      reinterpret_cast<PyObject*>(&PyLong_Type)) < 0) {
    return nullptr;
  }
  py::PyRef value{PyObject_Call(loads.get(), args.get(), kwargs.get())};
  if (!value || !sort_keys(value.get())) return nullptr;
  return value.release();
}

}  // namespace

PyObject* event_to_python(const std::string& text, bool& is_error) {
  // Texts the decoder would read otherwise, and any it refuses, take the reader's road, whose
  // errors name what is wrong.
  if (decoder_reads_alike(text, ruvo_common::json::kMaxDepth)) {
    if (PyObject* value = decode(text)) return value;
    PyErr_Clear();
  }
  auto value = ruvo_common::json::parse(text);
  if (!value) {
    is_error = true;
    return to_py_err(error::invalid_rpc_format(value.error().text())).to_exception();
  }
  PyObject* converted = py::from_json(*value);
  if (converted != nullptr) return converted;
  // The conversion's own failure (out of memory, a recursion limit): reported by its text.
  py::PyRef cause{py::take_exception()};
  py::PyRef text_of{cause ? PyObject_Str(cause.get()) : nullptr};
  Py_ssize_t size = 0;
  const char* utf8 = text_of ? PyUnicode_AsUTF8AndSize(text_of.get(), &size) : nullptr;
  if (utf8 == nullptr) return nullptr;
  is_error = true;
  return to_py_err(error::rpc_conversion(std::string_view(utf8, static_cast<size_t>(size))))
      .to_exception();
}

}  // namespace vesk_voice::room
