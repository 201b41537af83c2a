#include "event.hpp"

#include <ruvo_common/json/read.hpp>

#include "error.hpp"
#include "py/exception.hpp"
#include "py/json.hpp"

namespace vesk_voice::room {

PyObject* event_to_python(const std::string& text, bool& is_error) {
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
