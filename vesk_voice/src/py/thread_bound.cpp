/*
 * Numbers threads lazily from one shared counter and uses that number to keep an object on the
 * thread that created it. A call from another thread raises the fault exception, and a drop on
 * another thread reports a RuntimeError through the unraisable hook.
 */
#include "py/thread_bound.hpp"

#include <atomic>
#include <string>

#include "py/exception.hpp"

namespace vesk_voice::py {

uint64_t current_thread_number() {
  static std::atomic<uint64_t> next{1};
  // Each thread draws its number once, on its first call; relaxed order is enough because only
  // uniqueness matters.
  thread_local const uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

bool ThreadBound::check(const char* type_path) const {
  uint64_t caller = current_thread_number();
  if (caller == owner_) return true;
  std::string message = std::string("assertion `left == right` failed: ") + type_path +
                        " is unsendable, but sent to another thread\n  left: ThreadId(" +
                        std::to_string(caller) + ")\n right: ThreadId(" + std::to_string(owner_) +
                        ")";
  raise_fault(message);
  return false;
}

bool ThreadBound::check_drop(const char* type_path) const {
  if (on_owner_thread()) return true;
  ErrorStash stash;  // a dealloc may run while another exception is being raised
  std::string message =
      std::string(type_path) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  PyErr_WriteUnraisable(nullptr);
  return false;
}

}  // namespace vesk_voice::py
