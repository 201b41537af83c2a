// Raising helpers shared by every class: the fault exception, exception notes, and keeping
// a raised exception aside while other interpreter calls run.
#pragma once

#include <string_view>

#include "py/ref.hpp"

namespace vesk_voice::py {

// The fault exception: a broken invariant (a thread-bound object used on another thread, a
// non-finite coordinate, unavailable randomness). It derives from BaseException, so ordinary
// `except Exception` handlers do not swallow it. Created once per interpreter; borrowed.
PyObject* fault_type();

// Raises the fault exception with `message`; returns nullptr for `return raise_fault(...)`.
PyObject* raise_fault(std::string_view message);

// A new fault exception instance (for completing a future with it), or nullptr with an error.
PyObject* new_fault(std::string_view message);

// Adds `note` to the exception being raised (exc.add_note); keeps the exception as it was when
// the note cannot be added.
void add_note(std::string_view note);

// Raises TypeError "'{type}' object is not an instance of '{expected}'" ("'None' is not an
// instance of '{expected}'" for None). Returns false.
bool raise_not_instance(PyObject* obj, std::string_view expected);

// The type's short name as `type.__name__` shows it ("VeskRoom", "int").
std::string_view type_name(PyTypeObject* type);

// Raises the interpreter's own exception type `type` with `message`; returns nullptr.
PyObject* raise(PyObject* type, std::string_view message);

// The exception being raised, normalised, as a new reference (nullptr when none); clears it.
PyObject* take_exception();
// Raises `exc` again (steals the reference; nullptr clears).
void restore_exception(PyObject* exc);

// Keeps the raised exception (if any) aside for a scope and puts it back at its end, so that a
// destructor or cleanup can call into the interpreter while an error is pending.
class ErrorStash {
 public:
  ErrorStash();
  ~ErrorStash();
  ErrorStash(const ErrorStash&) = delete;
  ErrorStash& operator=(const ErrorStash&) = delete;

 private:
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc_;
#else
  PyObject *type_, *value_, *traceback_;
#endif
};

}  // namespace vesk_voice::py
