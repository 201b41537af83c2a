/*
 * Builds heap types from a ClassDef and caches one type per interpreter through
 * interpreter_object, keyed by the InterpreterType's own address.
 */
#include "py/type.hpp"

#include <string>
#include <vector>

#include "py/interpreter.hpp"

namespace vesk_voice::py {

PyTypeObject* create_class(const ClassDef& def) {
  std::vector<PyType_Slot> slots;
  // Copies the caller's slots up to their terminator so that the doc and a fresh terminator can be
  // appended; a null table gives a type whose only slot is the doc.
  for (PyType_Slot* s = def.slots; s != nullptr && s->slot != 0; ++s) slots.push_back(*s);
  slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  slots.push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (!def.instantiable) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (def.gc) flags |= Py_TPFLAGS_HAVE_GC;
  // The interpreter copies the name, the doc and the slot table.
  std::string name = std::string("builtins.") + def.name;
  PyType_Spec spec{name.c_str(), static_cast<int>(def.basicsize), 0, flags, slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyTypeObject* InterpreterType::get() const {
  PyObject* type = interpreter_object(this, [](const void* key) {
    return reinterpret_cast<PyObject*>(static_cast<const InterpreterType*>(key)->build_());
  });
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace vesk_voice::py
