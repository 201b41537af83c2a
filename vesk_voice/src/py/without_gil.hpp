// Long work run with the interpreter lock released, so that the program's other Python threads
// (an audio clock among them) run meanwhile, as hashlib.pbkdf2_hmac lets them:
//
//   auto key = py::without_gil([&] { return MasterKey::generate(password); });
//
// The work touches no Python object, and holds no lock when it returns: taking the GIL back
// waits for the thread that holds it, which may itself be waiting for that lock.
//
// A function rather than a scope guard: a thread that asks for the GIL back while the
// interpreter finalizes is ended by a forced unwind, and an unwind that starts in a destructor
// (noexcept) ends the whole process instead of the thread.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "py/ref.hpp"

namespace vesk_voice::py {

// GIL held on entry and on return (also when `work` throws).
template <class F, class R = std::invoke_result_t<F&>>
R without_gil(F&& work) {
  static_assert(!std::is_void_v<R>, "the work returns its outcome, raised or returned after");
  std::optional<R> result;
  std::exception_ptr failure;
  PyThreadState* saved = PyEval_SaveThread();
  try {
    result.emplace(work());
  } catch (...) {
    // Not a forced unwind: the work never asks for the GIL, the one place a thread is ended.
    failure = std::current_exception();  // raised once the GIL is held again
  }
  PyEval_RestoreThread(saved);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace vesk_voice::py
