// Class types of the binding: built once per process from static slot tables, based on
// `object`, never subclassable, without __dict__ or weak references, named "builtins.{name}".
//
//   struct TokenGenerator { ... };                       // the C++ state of one instance
//   using Obj = py::Object<TokenGenerator>;
//   PyType_Slot slots[] = {{Py_tp_dealloc, (void*)py::dealloc<TokenGenerator>}, ..., {0, nullptr}};
//   py::ProcessType g_type{[] { return py::create_class({"VeskTokenGenerator", doc, sizeof(Obj),
//                                                        slots}); }};
//   PyTypeObject* token_generator_type() { return g_type.get(); }
#pragma once

#include <new>
#include <utility>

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

// A type created on first use and kept for the life of the process.
class ProcessType {
 public:
  using Build = PyTypeObject* (*)();
  constexpr explicit ProcessType(Build build) : build_(build) {}
  // Borrowed; nullptr with the error set when creation fails. GIL held.
  PyTypeObject* get();

 private:
  Build build_;
  PyTypeObject* type_ = nullptr;
};

// An instance whose state is one C++ value, placement-constructed after tp_alloc.
template <class T>
struct Object {
  PyObject_HEAD T value;
};

template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<Object<T>*>(self)->value;
}

// Allocates an instance of `type` and constructs its value from `args`; new reference.
template <class T, class... A>
PyObject* new_object(PyTypeObject* type, A&&... args) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<Object<T>*>(self)->value) T(std::forward<A>(args)...);
  return self;
}

// tp_dealloc for Object<T>: untrack (GC types), destroy the value, free, release the type.
template <class T>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(self);
  reinterpret_cast<Object<T>*>(self)->value.~T();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// A fast-call function (METH_FASTCALL[ | METH_KEYWORDS]) as the PyCFunction of a PyMethodDef.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// tp_traverse for GC types whose instances hold no other Python references.
int traverse_type(PyObject* self, visitproc visit, void* arg);

}  // namespace vesk_voice::py
