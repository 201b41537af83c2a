// Module initialisation of vesk_voice. The binding's classes are registered here as they land.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int module_exec(PyObject* module) {
  PyObject* error = PyErr_NewExceptionWithDoc("vesk_voice.PyVeskError", nullptr, PyExc_Exception,
                                              nullptr);
  if (error == nullptr) return -1;
  if (PyModule_AddObject(module, "VeskError", error) < 0) {
    Py_DECREF(error);
    return -1;
  }
  return PyModule_AddStringConstant(module, "__version__", "2.0.0");
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)},
                                   {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "vesk_voice", nullptr, 0, nullptr,
                          module_slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_vesk_voice() { return PyModuleDef_Init(&module_def); }
