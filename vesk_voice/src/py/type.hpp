// Class types of the binding: built once per interpreter from slot tables, based on `object`,
// never subclassable, without __dict__ or weak references, named "builtins.{name}". Classes
// are declared through py::Class (py/class.hpp), which uses these pieces.
#pragma once

#include "py/ref.hpp"

namespace vesk_voice::py {

struct ClassDef {
  const char* name;           // the class name; the type's name is "builtins." + name
  const char* doc;            // "Name(sig)\n--\n\n" + text for a class with a constructor
  Py_ssize_t basicsize;       // sizeof the instance struct
  PyType_Slot* slots;         // terminated by {0, nullptr}; without Py_tp_doc
  bool instantiable = false;  // true when the slots hold Py_tp_new
  bool gc = false;            // instances hold Python references (needs traverse/clear)
};

// A new type object, or nullptr with the error set.
PyTypeObject* create_class(const ClassDef& def);

// A type created in each interpreter on first use there and kept until that interpreter is
// cleared (a type object belongs to the interpreter that made it).
class InterpreterType {
 public:
  using Build = PyTypeObject* (*)();
  constexpr explicit InterpreterType(Build build) : build_(build) {}
  // Borrowed; nullptr with the error set when creation fails. GIL held.
  PyTypeObject* get() const;

 private:
  Build build_;
};

// A fast-call function (METH_FASTCALL[ | METH_KEYWORDS]) as the PyCFunction of a PyMethodDef.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace vesk_voice::py
