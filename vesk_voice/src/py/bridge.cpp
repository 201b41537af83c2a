#include "py/bridge.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "py/bridge_doorbell.hpp"
#include "py/exception.hpp"
#include "py/guard.hpp"
#include "py/interpreter.hpp"

namespace vesk_voice::py::bridge {
namespace {

constexpr const char* kJobCapsule = "vesk_voice.bridge.Job";
constexpr const char* kDoorbellCapsule = "vesk_voice.bridge.Doorbell";
// Also the bridge's key among the interpreter's objects.
constexpr char kBridgeCapsule[] = "vesk_voice.bridge.Bridge";

PyObject* complete_job(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* shut_down(PyObject* capsule, PyObject* unused);
PyObject* answer_doorbell(PyObject* capsule, PyObject* unused);

PyMethodDef g_complete_def = {
    "_vesk_complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(complete_job)),
    METH_FASTCALL, nullptr};
PyMethodDef g_shutdown_def = {"_vesk_bridge_shutdown", shut_down, METH_NOARGS, nullptr};
PyMethodDef g_doorbell_def = {"_vesk_doorbell", answer_doorbell, METH_NOARGS, nullptr};

// The done callback of one wait: the waiter and its line, nothing else, so that a wait costs
// one small object (no capsule, no function object, no heap-held closure).
struct Withdrawal {
  PyObject_HEAD std::weak_ptr<Waiters> line;
  std::weak_ptr<Pending> pending;
};

void withdrawal_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* w = reinterpret_cast<Withdrawal*>(self);
  std::destroy_at(&w->line);
  std::destroy_at(&w->pending);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// fut.add_done_callback calls it with the future, once the future is cancelled.
PyObject* withdrawal_call(PyObject* self, PyObject*, PyObject*) {
  auto* w = reinterpret_cast<Withdrawal*>(self);
  return guarded("vesk_voice async bridge", [&]() -> PyObject* {
    auto line = w->line.lock();
    auto pending = w->pending.lock();
    if (line && pending) line->withdraw(pending);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  });
}

PyType_Slot g_withdrawal_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&withdrawal_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(&withdrawal_call)},
    {0, nullptr},
};
PyType_Spec g_withdrawal_spec = {
    "vesk_voice._Withdrawal", sizeof(Withdrawal), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_withdrawal_slots};

// The object a weak reference points to (new reference), or nullptr once it is gone.
PyObject* weak_target(PyObject* weak) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* target = nullptr;
  if (PyWeakref_GetRef(weak, &target) < 0) PyErr_Clear();
  return target;
#else
  PyObject* target = PyWeakref_GetObject(weak);
  if (target == nullptr) PyErr_Clear();
  return target == nullptr || target == Py_None ? nullptr : Py_NewRef(target);
#endif
}

// On the loop thread, GIL held: completes the job's future with `value` (a new reference,
// stolen), or with the converted result when `value` is nullptr, unless the future is already
// done: then the item goes back. False with an error set.
bool finish_on_loop(Job& job, PyObject* value, bool is_error) {
  PyRef owned{value};
  Pending& pending = *job.pending;
  if (pending.future() == nullptr) return true;  // already released
  // A done callback still registered means a future not done yet (a future hands its
  // callbacks to the loop when it completes); taking it off spares the loop a callback that
  // would only find the waiter gone. Left on after a failure, it only runs for nothing.
  int withdrawn = pending.withdraw_done_callback();
  if (withdrawn < 0) PyErr_Clear();
  int done = withdrawn == 1 ? 0 : pending.done();
  if (done != 0) {
    // Cancelled meanwhile: the result is dropped, the item goes back.
    {
      ErrorStash keep;
      guarded("vesk_voice async bridge", [&] { return (job.undo(), 0); });
      PyErr_Clear();
    }
    pending.release();
    return done > 0;
  }
  if (!owned) {
    owned = PyRef{
        guarded("vesk_voice async bridge", [&]() -> PyObject* { return job.convert(is_error); })};
    if (!owned) {
      owned = PyRef{take_exception()};
      is_error = true;
      if (!owned) owned = PyRef{Py_NewRef(Py_None)};
    }
  }
  bool ok = pending.complete_now(owned.release(), is_error);
  pending.release();
  return ok;
}

}  // namespace

// One interpreter's bridge: created by the first awaitable there, kept in the interpreter's
// objects until it is cleared. Its thread is stopped by the atexit hook, before the interpreter
// ends; the object itself may outlive the interpreter (pendings keep it), but then touches no
// Python object any more.
class Bridge {
 public:
  // The calling interpreter's bridge, created on first use; nullptr with an error. GIL held.
  static std::shared_ptr<Bridge> of_current_interpreter() {
    PyObject* capsule = interpreter_object(&kBridgeCapsule, &create);
    if (capsule == nullptr) return nullptr;
    auto* holder =
        static_cast<std::shared_ptr<Bridge>*>(PyCapsule_GetPointer(capsule, kBridgeCapsule));
    return holder == nullptr ? nullptr : *holder;
  }

  explicit Bridge(PyInterpreterState* interpreter)
      : interpreter_(interpreter), interpreter_id_(PyInterpreterState_GetID(interpreter)) {}

  PyObject* get_running_loop() const { return get_running_loop_; }
  PyObject* complete_fn() const { return complete_fn_; }

  // A new done callback withdrawing `pending` from `line`; nullptr with an error. GIL held.
  PyObject* withdrawal(std::weak_ptr<Waiters> line, const std::shared_ptr<Pending>& pending) {
    PyObject* self = withdrawal_type_->tp_alloc(withdrawal_type_, 0);
    if (self == nullptr) return nullptr;
    auto* w = reinterpret_cast<Withdrawal*>(self);
    std::construct_at(&w->line, std::move(line));
    std::construct_at(&w->pending, pending);
    return self;
  }

  // Method names, interned once: the calls on every future look them up by identity.
  struct Names {
    PyObject* create_future = nullptr;
    PyObject* done = nullptr;
    PyObject* set_result = nullptr;
    PyObject* set_exception = nullptr;
    PyObject* add_done_callback = nullptr;
    PyObject* remove_done_callback = nullptr;
    PyObject* call_soon_threadsafe = nullptr;
  };
  const Names& names() const { return names_; }

  // Whether the calling thread holds a thread state of this bridge's interpreter (and with it
  // the GIL), so that it may release the interpreter's references itself.
  bool attached_here() const { return attached_interpreter_id() == interpreter_id_; }

  // Python is (about to be) gone: nothing may touch it any more.
  bool python_gone() const {
    return gone_.load(std::memory_order_acquire) || interpreter_finalizing();
  }

  // The doorbell of the running `loop` (GIL held, its thread), made and registered as the
  // loop's reader on first use; nullptr when the loop cannot watch one (no add_reader), so
  // that its completions take the bridge thread. Never fails with an error set.
  std::shared_ptr<Doorbell> doorbell_for(PyObject* loop) {
    reclaim(loop);
    for (const LoopEntry& e : loops_) {
      if (e.loop != loop) continue;
      // The same address is the same loop only while the old one lives.
      PyRef alive{weak_target(e.weak)};
      if (alive) return e.doorbell;
    }
    if (gone_.load(std::memory_order_acquire)) return nullptr;
    // A new loop is rare (one per asyncio.run, say): the time to give back the doorbells, and
    // with them the eventfds, of loops that closed with nothing waiting but are still referenced.
    reclaim(loop, /*idle_too=*/true);
    PyRef weak{PyWeakref_NewRef(loop, nullptr)};
    if (!weak) {
      PyErr_Clear();
      return nullptr;
    }
    std::shared_ptr<Doorbell> doorbell = Doorbell::create();
    if (doorbell && !watch(loop, doorbell)) {
      PyErr_Clear();
      doorbell.reset();
    }
    loops_.push_back(LoopEntry{loop, weak.release(), doorbell});
    return doorbell;
  }

  // Items handed to futures of loops that have closed since come back to their queues, and
  // loops that are gone are forgotten. Only loops with waiting jobs are asked whether they
  // closed, unless `idle_too`. GIL held, attached here; `running` is skipped.
  void reclaim(PyObject* running = nullptr, bool idle_too = false) {
    // is_closed and the released futures may run Python code that makes an awaitable.
    if (reclaiming_) return;
    reclaiming_ = true;
    // Entries are only appended meanwhile, so an index stays valid across the Python calls.
    for (std::size_t i = 0; i < loops_.size();) {
      bool closed = false;
      if (loops_[i].loop != running) {
        PyRef loop{weak_target(loops_[i].weak)};
        if (!loop) {
          closed = true;
        } else if (loops_[i].doorbell && (idle_too || loops_[i].doorbell->has_jobs())) {
          PyRef r{PyObject_CallMethod(loop.get(), "is_closed", nullptr)};
          closed = r && PyObject_IsTrue(r.get()) == 1;
          PyErr_Clear();
        }
      }
      if (!closed) {
        ++i;
        continue;
      }
      LoopEntry entry = std::move(loops_[i]);
      loops_.erase(loops_.begin() + static_cast<std::ptrdiff_t>(i));
      Py_DECREF(entry.weak);
      if (!entry.doorbell) continue;
      auto jobs = entry.doorbell->close();
      // The loop will never run them: the items go back, as for cancelled futures, each to
      // the head of its queue, so the newest goes first and they keep their order.
      for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
        auto& job = *it;
        guarded("vesk_voice async bridge", [&] { return (job->undo(), 0); });
        PyErr_Clear();
        job->pending->release();
      }
    }
    reclaiming_ = false;
  }

  void post(std::shared_ptr<Job> job) {
    std::shared_ptr<Job> dropped;  // released after the lock, leaking its references
    {
      std::lock_guard lock(mutex_);
      if (gone_.load(std::memory_order_relaxed)) {
        dropped = std::move(job);
      } else {
        jobs_.push_back(std::move(job));
      }
    }
    if (!dropped) wake_.notify_one();
  }

  // References that a thread not attached to the interpreter must give up.
  void release_later(std::span<PyObject* const> refs) {
    {
      std::lock_guard lock(mutex_);
      if (gone_.load(std::memory_order_relaxed)) return;  // leaked
      releases_.insert(releases_.end(), refs.begin(), refs.end());
    }
    wake_.notify_one();
  }

  // The atexit hook: stop the thread and wait for it, with the GIL released so that it can
  // finish a batch it is delivering; then drop what is still queued, on this thread, which is
  // attached to the interpreter. GIL held on entry. Later calls do nothing.
  void shut_down() {
    std::deque<std::shared_ptr<Job>> jobs;
    std::deque<PyObject*> releases;
    {
      std::lock_guard lock(mutex_);
      gone_.store(true, std::memory_order_release);
      jobs.swap(jobs_);
      releases.swap(releases_);
    }
    wake_.notify_one();
    std::vector<LoopEntry> loops;
    loops.swap(loops_);
    for (LoopEntry& e : loops) {
      if (!e.doorbell) continue;
      for (auto& job : e.doorbell->close()) jobs.push_back(std::move(job));
    }
    if (thread_.joinable()) {
      GilRelease unlocked;
      thread_.join();
    }
    if (!attached_here()) return;  // leaked with them
    for (PyObject* r : releases) Py_DECREF(r);
    for (LoopEntry& e : loops) Py_DECREF(e.weak);
    jobs.clear();  // their pendings release their references here
  }

 private:
  // Builds the bridge kept in the interpreter's objects: a capsule owning a shared pointer.
  static PyObject* create(const void*) {
    auto bridge = std::make_shared<Bridge>(PyInterpreterState_Get());
    auto* holder = new std::shared_ptr<Bridge>(bridge);
    PyRef capsule{PyCapsule_New(holder, kBridgeCapsule, [](PyObject* c) {
      auto* held = static_cast<std::shared_ptr<Bridge>*>(PyCapsule_GetPointer(c, kBridgeCapsule));
      if (held == nullptr) return;
      (*held)->clear();  // the interpreter is being cleared, on a thread attached to it
      delete held;
    })};
    if (!capsule) {
      delete holder;
      return nullptr;
    }
    if (!bridge->start(capsule.get())) return nullptr;
    return capsule.release();
  }

  // Registers the doorbell as the loop's reader. False with an error set.
  static bool watch(PyObject* loop, const std::shared_ptr<Doorbell>& doorbell) {
    auto* holder = new std::shared_ptr<Doorbell>(doorbell);
    PyRef capsule{PyCapsule_New(holder, kDoorbellCapsule, [](PyObject* c) {
      delete static_cast<std::shared_ptr<Doorbell>*>(PyCapsule_GetPointer(c, kDoorbellCapsule));
    })};
    if (!capsule) {
      delete holder;
      return false;
    }
    PyRef fn{PyCFunction_New(&g_doorbell_def, capsule.get())};
    PyRef r{fn ? PyObject_CallMethod(loop, "add_reader", "iO", doorbell->fd(), fn.get()) : nullptr};
    return static_cast<bool>(r);
  }

  bool start(PyObject* capsule) {
    PyRef asyncio{PyImport_ImportModule("asyncio")};
    if (!asyncio) return false;
    get_running_loop_ = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (get_running_loop_ == nullptr) return false;
    for (auto [field, text] : name_table()) {
      names_.*field = PyUnicode_InternFromString(text);
      if (names_.*field == nullptr) return false;
    }
    complete_fn_ = PyCFunction_New(&g_complete_def, nullptr);
    if (complete_fn_ == nullptr) return false;
    withdrawal_type_ = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_withdrawal_spec));
    if (withdrawal_type_ == nullptr) return false;
    // The hook holds the capsule: it stops this interpreter's bridge, no other.
    PyRef atexit{PyImport_ImportModule("atexit")};
    PyRef hook{atexit ? PyCFunction_New(&g_shutdown_def, capsule) : nullptr};
    PyRef done{hook ? PyObject_CallMethod(atexit.get(), "register", "O", hook.get()) : nullptr};
    if (!done) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  static constexpr std::pair<PyObject * Names::*, const char*> kNameTable[] = {
      {&Names::create_future, "create_future"},
      {&Names::done, "done"},
      {&Names::set_result, "set_result"},
      {&Names::set_exception, "set_exception"},
      {&Names::add_done_callback, "add_done_callback"},
      {&Names::remove_done_callback, "remove_done_callback"},
      {&Names::call_soon_threadsafe, "call_soon_threadsafe"},
  };
  static std::span<const std::pair<PyObject * Names::*, const char*>> name_table() {
    return kNameTable;
  }

  // The interpreter is being cleared (GIL held, attached): the last Python references go.
  void clear() {
    shut_down();  // already done by the atexit hook in every orderly end
    Py_CLEAR(get_running_loop_);
    Py_CLEAR(complete_fn_);
    Py_CLEAR(withdrawal_type_);
    for (auto [field, text] : name_table()) Py_CLEAR(names_.*field);
  }

  // One thread state of the bridge's interpreter for the thread's whole life; the GIL only
  // around each batch.
  void run() {
    if (python_gone()) return;
    PyThreadState* tstate = PyThreadState_New(interpreter_);
    if (tstate == nullptr) return;
    PyEval_RestoreThread(tstate);
    PyThreadState* saved = PyEval_SaveThread();
    for (;;) {
      std::deque<std::shared_ptr<Job>> jobs;
      std::deque<PyObject*> releases;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] {
          return gone_.load(std::memory_order_relaxed) || !jobs_.empty() || !releases_.empty();
        });
        if (gone_.load(std::memory_order_relaxed)) break;
        jobs.swap(jobs_);
        releases.swap(releases_);
      }
      if (python_gone()) break;  // jobs and references leaked, never touched without the GIL
      PyEval_RestoreThread(saved);
      for (PyObject* r : releases) Py_DECREF(r);
      for (auto& job : jobs) deliver(std::move(job));
      jobs.clear();
      saved = PyEval_SaveThread();
    }
    PyEval_RestoreThread(saved);
    PyThreadState_Clear(tstate);
    PyThreadState_DeleteCurrent();
  }

  // Converts the result and schedules its completion on the future's loop. GIL held.
  void deliver(std::shared_ptr<Job> job) {
    ErrorStash keep;  // never leave an error set between jobs
    Pending& pending = *job->pending;
    if (pending.future_ == nullptr) return;  // already released: nothing to complete
    bool is_error = false;
    PyObject* value =
        guarded("vesk_voice async bridge", [&]() -> PyObject* { return job->convert(is_error); });
    if (value == nullptr) {
      value = take_exception();
      is_error = true;
      if (value == nullptr) value = Py_NewRef(Py_None);
    }
    PyRef result{value};
    auto* holder = new std::shared_ptr<Job>(job);
    PyRef capsule{PyCapsule_New(holder, kJobCapsule, [](PyObject* c) {
      delete static_cast<std::shared_ptr<Job>*>(PyCapsule_GetPointer(c, kJobCapsule));
    })};
    if (!capsule) delete holder;
    PyRef call{capsule ? PyObject_GetAttr(pending.loop_, names_.call_soon_threadsafe) : nullptr};
    PyRef args{call ? PyTuple_Pack(4, complete_fn_, capsule.get(), result.get(),
                                   is_error ? Py_True : Py_False)
                    : nullptr};
    PyRef kwargs{args ? Py_BuildValue("{s:O}", "context", pending.context_) : nullptr};
    PyRef scheduled{kwargs ? PyObject_Call(call.get(), args.get(), kwargs.get()) : nullptr};
    if (!scheduled) {
      // Most often "Event loop is closed": the future can never complete; keep the item.
      if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) PyErr_WriteUnraisable(nullptr);
      PyErr_Clear();
      guarded("vesk_voice async bridge", [&] { return (job->undo(), 0); });
      PyErr_Clear();
      pending.release();
    }
  }

  // A loop seen by Pending::create; its address names it only while `weak` resolves.
  struct LoopEntry {
    PyObject* loop;  // never dereferenced
    PyObject* weak;  // owned
    std::shared_ptr<Doorbell> doorbell;
  };

  std::vector<LoopEntry> loops_;  // GIL held
  bool reclaiming_ = false;       // GIL held
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::deque<PyObject*> releases_;
  std::atomic<bool> gone_{false};
  std::thread thread_;
  PyInterpreterState* interpreter_;  // lives while thread_ runs: the atexit hook joins it
  int64_t interpreter_id_;
  PyObject* get_running_loop_ = nullptr;     // kept until the interpreter is cleared
  PyObject* complete_fn_ = nullptr;          // kept until the interpreter is cleared
  PyTypeObject* withdrawal_type_ = nullptr;  // kept until the interpreter is cleared
  Names names_;                              // kept until the interpreter is cleared
};

namespace {

// On the loop thread: (capsule, value, is_error). Completes the future unless it is done.
PyObject* complete_job(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) return raise(PyExc_TypeError, "_vesk_complete takes 3 arguments");
  auto* holder = static_cast<std::shared_ptr<Job>*>(PyCapsule_GetPointer(args[0], kJobCapsule));
  if (holder == nullptr) return nullptr;
  std::shared_ptr<Job> job = *holder;
  if (!finish_on_loop(*job, Py_NewRef(args[1]), args[2] == Py_True)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* shut_down(PyObject* capsule, PyObject*) {
  auto* bridge =
      static_cast<std::shared_ptr<Bridge>*>(PyCapsule_GetPointer(capsule, kBridgeCapsule));
  if (bridge == nullptr) return nullptr;
  (*bridge)->shut_down();
  Py_RETURN_NONE;
}

// The loop's reader: completes what the doorbell holds (loop thread, GIL held).
PyObject* answer_doorbell(PyObject* capsule, PyObject*) {
  auto* doorbell =
      static_cast<std::shared_ptr<Doorbell>*>(PyCapsule_GetPointer(capsule, kDoorbellCapsule));
  if (doorbell == nullptr) return nullptr;
  auto jobs = (*doorbell)->take();
  for (auto& job : jobs) {
    // One failed completion must not keep the others from theirs.
    if (!finish_on_loop(*job, nullptr, false)) PyErr_WriteUnraisable(nullptr);
  }
  (*doorbell)->recycle(std::move(jobs));
  Py_RETURN_NONE;
}

}  // namespace

void reclaim() {
  if (auto bridge = Bridge::of_current_interpreter()) {
    bridge->reclaim();
  } else {
    PyErr_Clear();
  }
}

PyObject* running_loop() {
  std::shared_ptr<Bridge> bridge = Bridge::of_current_interpreter();
  if (!bridge) return nullptr;
  PyObject* loop = PyObject_CallNoArgs(bridge->get_running_loop());  // RuntimeError without one
  if (loop != nullptr) bridge->reclaim(loop);
  return loop;
}

std::shared_ptr<Pending> Pending::create(PyObject* running) {
  std::shared_ptr<Bridge> bridge = Bridge::of_current_interpreter();
  if (!bridge) return nullptr;
  PyRef loop = running != nullptr ? PyRef::borrow(running)
                                  : PyRef{PyObject_CallNoArgs(bridge->get_running_loop())};
  if (!loop) return nullptr;  // RuntimeError without a running loop
  PyRef future{PyObject_CallMethodNoArgs(loop.get(), bridge->names().create_future)};
  PyRef context{future ? PyContext_CopyCurrent() : nullptr};
  if (!context) return nullptr;
  auto pending = std::shared_ptr<Pending>(new Pending());
  pending->doorbell_ = bridge->doorbell_for(loop.get());
  pending->owner_ = std::move(bridge);
  pending->future_ = future.release();
  pending->loop_ = loop.release();
  pending->context_ = context.release();
  return pending;
}

Pending::~Pending() {
  if (future_ == nullptr) return;
  PyObject* refs[] = {future_, loop_, context_, done_callback_};
  std::span<PyObject* const> held(refs, done_callback_ != nullptr ? 4 : 3);
  if (owner_->attached_here()) {
    for (PyObject* r : held) Py_DECREF(r);
  } else {
    owner_->release_later(held);  // leaked once that interpreter is going away
  }
}

int Pending::done() const {
  if (future_ == nullptr) return 1;
  PyRef d{PyObject_CallMethodNoArgs(future_, owner_->names().done)};
  return d ? PyObject_IsTrue(d.get()) : -1;
}

bool Pending::complete_now(PyObject* value, bool is_error) {
  PyRef owned{value};
  if (future_ == nullptr) return true;
  const auto& names = owner_->names();
  // Not PyObject_CallMethod with "O": a tuple result would be spread into arguments.
  PyRef r{PyObject_CallMethodOneArg(future_, is_error ? names.set_exception : names.set_result,
                                    owned.get())};
  return static_cast<bool>(r);
}

int Pending::withdraw_done_callback() {
  if (future_ == nullptr || done_callback_ == nullptr) return 0;
  PyRef fn{std::exchange(done_callback_, nullptr)};
  PyRef removed{PyObject_CallMethodOneArg(future_, owner_->names().remove_done_callback, fn.get())};
  if (!removed) return -1;
  // A done future has handed its callbacks to the loop already: nothing left to remove.
  Py_ssize_t count = PyLong_AsSsize_t(removed.get());
  if (count < 0) return PyErr_Occurred() ? -1 : 0;
  return count > 0 ? 1 : 0;
}

void Pending::release() {
  Py_CLEAR(future_);
  Py_CLEAR(loop_);
  Py_CLEAR(context_);
  Py_CLEAR(done_callback_);
}

void post(std::shared_ptr<Job> job) {
  // Straight to the loop's thread when it watches a doorbell; through the bridge thread when
  // it cannot, or once it has closed.
  if (job->pending->doorbell_ && job->pending->doorbell_->post(job)) return;
  std::shared_ptr<Bridge> owner = job->pending->owner_;
  owner->post(std::move(job));
}

bool on_done(const std::shared_ptr<Pending>& pending, std::weak_ptr<Waiters> line) {
  PyRef fn{pending->owner_->withdrawal(std::move(line), pending)};
  PyRef r{fn ? PyObject_CallMethodOneArg(pending->future(),
                                         pending->owner_->names().add_done_callback, fn.get())
             : nullptr};
  if (!r) return false;
  Py_XSETREF(pending->done_callback_, fn.release());
  return true;
}

PyObject* completed_future(PyObject* loop, PyObject* value, bool is_error) {
  PyRef owned{value};
  if (!owned) {
    owned = PyRef{take_exception()};
    is_error = true;
    if (!owned) owned = PyRef{Py_NewRef(Py_None)};
  }
  std::shared_ptr<Bridge> bridge = Bridge::of_current_interpreter();
  if (!bridge) return nullptr;
  const auto& names = bridge->names();
  PyRef future{PyObject_CallMethodNoArgs(loop, names.create_future)};
  if (!future) return nullptr;
  PyRef r{PyObject_CallMethodOneArg(future.get(), is_error ? names.set_exception : names.set_result,
                                    owned.get())};
  return r ? future.release() : nullptr;
}

PyObject* stop_async_iteration() { return PyObject_CallNoArgs(PyExc_StopAsyncIteration); }

}  // namespace vesk_voice::py::bridge
