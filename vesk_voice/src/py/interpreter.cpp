#include "py/interpreter.hpp"

#include <unordered_map>
#include <utility>

namespace vesk_voice::py {
namespace {

// The state lives in the interpreter's own dict, as a capsule: the interpreter releases it
// (and with it every object kept here) when it is cleared.
constexpr const char* kStateName = "vesk_voice.interpreter_state";

struct InterpreterState {
  std::unordered_map<const void*, PyObject*> objects;  // strong references
};

// The last interpreter this thread asked about. Ids are never reused, and a thread asks only
// while attached to a live interpreter, whose state is cleared on a thread of its own.
thread_local int64_t t_cached_id = -1;
thread_local InterpreterState* t_cached = nullptr;

void destroy_state(PyObject* capsule) {
  auto* state = static_cast<InterpreterState*>(PyCapsule_GetPointer(capsule, kStateName));
  if (state == nullptr) {
    PyErr_Clear();
    return;
  }
  if (t_cached == state) {
    t_cached = nullptr;
    t_cached_id = -1;
  }
  auto objects = std::move(state->objects);
  delete state;
  for (auto& entry : objects) Py_DECREF(entry.second);
}

InterpreterState* current_state() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interp);
  if (t_cached != nullptr && t_cached_id == id) return t_cached;
  PyObject* dict = PyInterpreterState_GetDict(interp);  // borrowed
  if (dict == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "vesk_voice: the interpreter keeps no state");
    return nullptr;
  }
  PyRef key{PyUnicode_FromString(kStateName)};
  if (!key) return nullptr;
  PyObject* capsule = PyDict_GetItemWithError(dict, key.get());  // borrowed
  InterpreterState* state = nullptr;
  if (capsule != nullptr) {
    state = static_cast<InterpreterState*>(PyCapsule_GetPointer(capsule, kStateName));
    if (state == nullptr) return nullptr;
  } else {
    if (PyErr_Occurred()) return nullptr;
    state = new InterpreterState();
    PyRef made{PyCapsule_New(state, kStateName, &destroy_state)};
    if (!made) {
      delete state;
      return nullptr;
    }
    if (PyDict_SetItem(dict, key.get(), made.get()) < 0) return nullptr;  // freed with `made`
  }
  t_cached_id = id;
  t_cached = state;
  return state;
}

}  // namespace

PyObject* interpreter_object(const void* key, BuildObject build) {
  InterpreterState* state = current_state();
  if (state == nullptr) return nullptr;
  if (auto it = state->objects.find(key); it != state->objects.end()) return it->second;
  PyObject* made = build(key);
  if (made == nullptr) return nullptr;
  // Building may run Python code that lets another thread build the same object: keep the first.
  auto [it, inserted] = state->objects.emplace(key, made);
  PyObject* kept = it->second;
  if (!inserted) Py_DECREF(made);
  return kept;
}

int64_t attached_interpreter_id() {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* tstate = PyThreadState_GetUnchecked();
#else
  PyThreadState* tstate = _PyThreadState_UncheckedGet();
#endif
  if (tstate == nullptr) return -1;
  return PyInterpreterState_GetID(PyThreadState_GetInterpreter(tstate));
}

}  // namespace vesk_voice::py
