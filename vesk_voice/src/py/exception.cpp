/*
 * Builds Python exceptions from C++ text. The fault type is made once per interpreter through
 * interpreter_object and then kept there. raise, raise_fault and raise_not_instance all turn their
 * string_view into a str through one helper. take_exception and restore_exception move the pending
 * exception out of the interpreter and back in; before Python 3.12 they pack type, value and
 * traceback into one normalised instance and unpack it again. add_note uses that pair to annotate
 * the pending error, and ErrorStash makes the same move for the length of a scope.
 */
#include "py/exception.hpp"

#include <string>

#include "py/interpreter.hpp"

namespace vesk_voice::py {
namespace {

// The key of the fault type among the interpreter's objects.
constexpr char kFaultKey = 0;

constexpr const char* kFaultDoc =
    "Raised when a call stops on a fault (a broken invariant) instead of an error result.\n\n"
    "It derives from BaseException: it is not meant to be caught by ordinary handlers.";

PyObject* unicode(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

PyObject* fault_type() {
  // The key is the address of kFaultKey, not its value, so each interpreter builds the type at
  // most once and later calls return the kept, borrowed object.
  return interpreter_object(&kFaultKey, [](const void*) {
    return PyErr_NewExceptionWithDoc("vesk_voice.PanicException", kFaultDoc, PyExc_BaseException,
                                     nullptr);
  });
}

PyObject* raise_fault(std::string_view message) {
  PyObject* type = fault_type();
  if (type == nullptr) return nullptr;
  return raise(type, message);
}

PyObject* new_fault(std::string_view message) {
  PyObject* type = fault_type();
  if (type == nullptr) return nullptr;
  PyRef text{unicode(message)};
  if (!text) return nullptr;
  return PyObject_CallOneArg(type, text.get());
}

std::string_view type_name(PyTypeObject* type) {
  std::string_view name = type->tp_name;
  // "vesk_voice.VeskRoom" yields "VeskRoom", and a name without a dot such as "int" is returned
  // whole. The view points into tp_name, so it lives as long as the type.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return name;
}

PyObject* raise(PyObject* type, std::string_view message) {
  PyRef text{unicode(message)};
  // When the text cannot be made, its own error (such as MemoryError) stays raised instead of
  // `type`.
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  if (tb != nullptr && exc != nullptr) PyException_SetTraceback(exc, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return exc;
#endif
}

void restore_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  if (exc == nullptr) {
    PyErr_Clear();
    return;
  }
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                PyException_GetTraceback(exc));
#endif
}

void add_note(std::string_view note) {
  PyObject* exc = take_exception();
  if (exc == nullptr) return;
  PyRef text{unicode(note)};
  PyRef done{text ? PyObject_CallMethod(exc, "add_note", "O", text.get()) : nullptr};
  if (!done) PyErr_Clear();  // the original exception matters more than its note
  restore_exception(exc);
}

bool raise_not_instance(PyObject* obj, std::string_view expected) {
  std::string message;
  if (obj == Py_None) {
    message = "'None' is not an instance of '";
  } else {
    message = "'";
    message += type_name(Py_TYPE(obj));
    message += "' object is not an instance of '";
  }
  message += expected;
  message += "'";
  raise(PyExc_TypeError, message);
  return false;
}

#if PY_VERSION_HEX >= 0x030C0000
ErrorStash::ErrorStash() : exc_(PyErr_GetRaisedException()) {}
ErrorStash::~ErrorStash() { PyErr_SetRaisedException(exc_); }
#else
ErrorStash::ErrorStash() { PyErr_Fetch(&type_, &value_, &traceback_); }
ErrorStash::~ErrorStash() { PyErr_Restore(type_, value_, traceback_); }
#endif

}  // namespace vesk_voice::py
