// The async bridge: asyncio futures completed from C++ threads.
//
// An awaitable is a future of the event loop running in the calling thread. Threads that never
// hold the interpreter lock (the pool thread) hand a finished result over as a Job. A loop that
// can watch a descriptor gets a doorbell: the Job waits there, and the loop's own thread,
// woken once, converts the result and completes the future, so a completion costs one thread
// wake-up. Other loops (and closed ones) go through the bridge's own thread, which takes the
// lock, converts the result and schedules its completion on the loop's thread with
// call_soon_threadsafe. Either way the future is completed unless it is already done (cancelled
// meanwhile): then the Job's undo runs instead, so that an item taken for a cancelled future
// goes back to where it came from. A closed loop is tolerated the same way.
//
// Each interpreter (the main one, every subinterpreter) has a bridge of its own, with a thread
// that holds a thread state of that interpreter. A Python reference is released only by a
// thread attached to the interpreter it belongs to: a Pending keeps its interpreter's bridge,
// and a thread that is not attached there hands the references to that bridge's thread. Once
// the interpreter's atexit hook has stopped its bridge, such references are leaked rather than
// released without the interpreter.
#pragma once

#include <functional>
#include <memory>

#include "error.hpp"
#include "py/ref.hpp"

namespace vesk_voice::py::bridge {

class Bridge;
class Doorbell;

struct Job;

// One future waiting for its result, with the loop call that completes it and the caller's
// context. Created on the loop thread with the GIL held; shared with C++ threads, which only
// move it around. Its references are released by a thread attached to its interpreter, or
// handed to that interpreter's bridge thread, or leaked once that interpreter is going away.
class Pending {
 public:
  // A new future on the running loop; nullptr with RuntimeError when no loop runs. GIL held.
  static std::shared_ptr<Pending> create();
  ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  PyObject* future() const { return future_; }  // borrowed
  // fut.done(): 1, 0, or -1 with an error. GIL held.
  int done() const;
  // Completes the future now (caller on the loop thread, GIL held): set_result(value) or,
  // with `is_error`, set_exception(value). Steals `value`. False with an error set.
  bool complete_now(PyObject* value, bool is_error);
  // Drops the Python references (GIL held); later calls do nothing.
  void release();

 private:
  friend class Bridge;
  friend void post(std::shared_ptr<Job> job);
  Pending() = default;
  std::shared_ptr<Bridge> owner_;       // the bridge of the interpreter the references belong to
  std::shared_ptr<Doorbell> doorbell_;  // the future's loop's, when it watches one
  PyObject* future_ = nullptr;
  PyObject* call_soon_threadsafe_ = nullptr;
  PyObject* context_ = nullptr;
};

// What the bridge thread does for one completion.
struct Job {
  std::shared_ptr<Pending> pending;
  // Builds the result under the GIL: a new reference, and whether it is an exception to set.
  // nullptr (with an error set) fails the future with that error.
  std::function<PyObject*(bool& is_error)> convert;
  // Runs (GIL held) instead of the completion when the future is already done or its loop is
  // closed: puts a taken item back. May be empty.
  std::function<void()> undo;
};

// Hands `job` to its future's loop (through the loop's doorbell, or the bridge thread of the
// future's interpreter when the loop cannot watch one or has closed); callable from any thread,
// never blocks on Python. Dropped (references leaked) once that interpreter is going away.
void post(std::shared_ptr<Job> job);

// Items handed to futures whose loop has closed since go back to where they came from (the
// bridge thread does the same for loops it finds closed). GIL held.
void reclaim();

// Registers `on_done(pending)` as the future's done callback (runs on the loop thread, GIL
// held), e.g. to withdraw a waiter when the future is cancelled. False with an error set.
[[nodiscard]] bool on_done(const std::shared_ptr<Pending>& pending, std::function<void()> on_done);

// An exception instance for a future: StopAsyncIteration (new reference).
PyObject* stop_async_iteration();

}  // namespace vesk_voice::py::bridge
