// Objects bound to the thread that created them (the encoder and the decoder): every call from
// another thread stops with the fault exception, and an instance freed on another thread leaks
// its engine rather than tearing it down where it was never meant to run.
#pragma once

#include <cstdint>

#include "py/ref.hpp"

namespace vesk_voice::py {

// This thread's number in the process, 1, 2, ... in the order threads first ask; shown as
// "ThreadId(n)".
uint64_t current_thread_number();

class ThreadBound {
 public:
  ThreadBound() : owner_(current_thread_number()) {}

  bool on_owner_thread() const { return current_thread_number() == owner_; }

  // True on the creating thread. Otherwise raises the fault exception
  //   assertion `left == right` failed: {type_path} is unsendable, but sent to another thread
  //     left: ThreadId(caller)
  //    right: ThreadId(owner)
  // and returns false. `type_path` e.g. "vesk_voice::encoder::VeskEncoder".
  [[nodiscard]] bool check(const char* type_path) const;

  // For tp_dealloc: true on the creating thread (free everything). Otherwise reports
  // RuntimeError "{type_path} is unsendable, but is being dropped on another thread" through
  // the unraisable-exception hook and returns false: the caller then leaks the engine.
  [[nodiscard]] bool check_drop(const char* type_path) const;

  uint64_t owner() const { return owner_; }

 private:
  uint64_t owner_;
};

}  // namespace vesk_voice::py
