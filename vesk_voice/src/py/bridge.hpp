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

#include <memory>
#include <utility>

#include "error.hpp"
#include "py/ref.hpp"

namespace vesk_voice::py::bridge {

class Bridge;
class Doorbell;

struct Job;
class Pending;

// A line of waiters (a queue's, a watch's): told when a waiter's future is done (cancelled)
// before the waiter was served, so that it leaves the line. Runs on the loop thread, GIL held.
class Waiters {
 public:
  virtual void withdraw(const std::shared_ptr<Pending>& pending) = 0;

 protected:
  ~Waiters() = default;
};

// One future waiting for its result, with its loop and the caller's context. Created on the
// loop thread with the GIL held; shared with C++ threads, which only move it around. Its
// references are released by a thread attached to its interpreter, or handed to that
// interpreter's bridge thread, or leaked once that interpreter is going away.
class Pending {
 public:
  // A new future on the running loop; nullptr with RuntimeError when no loop runs. GIL held.
  // `loop` (borrowed), when given, is the running loop as running_loop() returned it.
  static std::shared_ptr<Pending> create(PyObject* loop = nullptr);
  ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  PyObject* future() const { return future_; }  // borrowed
  // fut.done(): 1, 0, or -1 with an error. GIL held.
  int done() const;
  // Completes the future now (caller on the loop thread, GIL held): set_result(value) or,
  // with `is_error`, set_exception(value). Steals `value`. False with an error set.
  bool complete_now(PyObject* value, bool is_error);
  // Takes the callback on_done registered off the future again (GIL held, loop thread): 1 when
  // it was still there (the future is not done), 0 when it was not, -1 with an error.
  int withdraw_done_callback();
  // Drops the Python references (GIL held); later calls do nothing.
  void release();

 private:
  friend class Bridge;
  friend void post(std::shared_ptr<Job> job);
  friend bool on_done(const std::shared_ptr<Pending>& pending, std::weak_ptr<Waiters> line);
  Pending() = default;
  std::shared_ptr<Bridge> owner_;       // the bridge of the interpreter the references belong to
  std::shared_ptr<Doorbell> doorbell_;  // the future's loop's, when it watches one
  PyObject* future_ = nullptr;
  PyObject* loop_ = nullptr;
  PyObject* context_ = nullptr;
  PyObject* done_callback_ = nullptr;  // the one on_done registered, while registered
};

// What completes one future: made by any thread (never touching Python there), run with the
// GIL held on the future's loop thread, or converted on the bridge thread. A subclass holds
// the item it delivers, so that one allocation carries a completion.
struct Job {
  explicit Job(std::shared_ptr<Pending> p) : pending(std::move(p)) {}
  virtual ~Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Builds the result under the GIL: a new reference, and whether it is an exception to set.
  // nullptr (with an error set) fails the future with that error.
  virtual PyObject* convert(bool& is_error) = 0;
  // Runs (GIL held) instead of the completion when the future is already done or its loop is
  // closed: puts a taken item back.
  virtual void undo() {}

  std::shared_ptr<Pending> pending;
};

// Hands `job` to its future's loop (through the loop's doorbell, or the bridge thread of the
// future's interpreter when the loop cannot watch one or has closed); callable from any thread,
// never blocks on Python. Dropped (references leaked) once that interpreter is going away.
void post(std::shared_ptr<Job> job);

// Items handed to futures whose loop has closed since go back to where they came from (the
// bridge thread does the same for loops it finds closed). GIL held.
void reclaim();

// Registers a done callback on the future that withdraws the waiter from `line` when the
// future is cancelled (it runs on the loop thread, GIL held). A completion through a Job takes
// it off the future again before setting the result, so that a completed wait costs no extra
// callback on the loop. The callback is one small object per wait. False with an error set.
[[nodiscard]] bool on_done(const std::shared_ptr<Pending>& pending, std::weak_ptr<Waiters> line);

// A future of `loop` (borrowed: the running loop) completed at once: set_result(value) or, with
// `is_error`, set_exception(value). Steals `value`; nullptr fails the future with the error
// being raised. New reference, or nullptr with an error. GIL held.
PyObject* completed_future(PyObject* loop, PyObject* value, bool is_error);

// The running loop of the calling thread (new reference), or nullptr with RuntimeError "no
// running event loop". Items handed to futures of loops closed since are back in their queues
// when it returns, so that a queue read next is in order. GIL held.
PyObject* running_loop();

// An exception instance for a future: StopAsyncIteration (new reference).
PyObject* stop_async_iteration();

}  // namespace vesk_voice::py::bridge
