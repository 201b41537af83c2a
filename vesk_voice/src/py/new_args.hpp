// Argument binding for constructors (tp_new receives a tuple and a dict rather than a fast
// call): the same rules and texts as py::bind_args.
#pragma once

#include <vector>

#include "args.hpp"

namespace vesk_voice::py {

[[nodiscard]] inline bool bind_new_args(const Signature& sig, PyObject* args, PyObject* kwargs,
                                        std::span<PyObject*> out) {
  std::vector<PyObject*> flat;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  PyRef kwnames;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = PyRef(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
      flat.push_back(value);
    }
  }
  return bind_args(sig, flat.data(), nargs, kwnames.get(), out);
}

}  // namespace vesk_voice::py
