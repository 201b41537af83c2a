// Watch: one latest value published by a thread that never touches Python (the pool thread)
// and awaited on asyncio loops until it is settled.
//
// A wait completes at once when the current value is settled (`Settled(value)` is true) or
// the sending side is closed; otherwise it waits for a publication that settles it, or for the
// close. Publications of unsettled values only replace the value. Cancelling a wait withdraws
// it; nothing is consumed, so nothing has to be put back.
//
//   auto w = std::make_shared<py::Watch<JoinResult>>(JoinResult{}, &settled, &to_python);
//   w->publish(joined);      // pool thread
//   PyObject* f = w->wait(); // loop thread, GIL held
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "py/bridge.hpp"
#include "py/exception.hpp"

namespace vesk_voice::py {

template <class T>
class Watch final : public std::enable_shared_from_this<Watch<T>>, public bridge::Waiters {
 public:
  using Settled = bool (*)(const T& value);
  // The Python outcome under the GIL; `closed` tells that the sender is gone. Sets `is_error`
  // for an exception to fail the future with.
  using Convert = PyObject* (*)(const T& value, bool closed, bool& is_error);

  Watch(T initial, Settled settled, Convert convert)
      : value_(std::move(initial)), settled_(settled), convert_(convert) {}

  void publish(T value) {
    std::vector<std::shared_ptr<bridge::Pending>> waiters;
    T snapshot;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      if (!settled_(value_)) return;
      waiters.swap(waiters_);
      snapshot = value_;
    }
    complete(std::move(waiters), std::move(snapshot), false);
  }

  void close() {
    std::vector<std::shared_ptr<bridge::Pending>> waiters;
    T snapshot;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiters.swap(waiters_);
      snapshot = value_;
    }
    complete(std::move(waiters), std::move(snapshot), true);
  }

  T value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // An awaitable of the settled value (new reference), or nullptr with an error. Loop thread,
  // GIL held.
  PyObject* wait() {
    auto pending = bridge::Pending::create();
    if (!pending) return nullptr;
    bool now = false, closed = false;
    T snapshot;
    {
      std::lock_guard lock(mutex_);
      if (settled_(value_) || closed_) {
        now = true;
        closed = closed_;
        snapshot = value_;
      } else {
        waiters_.push_back(pending);
      }
    }
    PyRef future = PyRef::borrow(pending->future());
    if (now) {
      bool is_error = false;
      PyObject* value = convert_(snapshot, closed, is_error);
      if (value == nullptr) {
        value = take_exception();
        is_error = true;
      }
      bool ok = pending->complete_now(value, is_error);
      pending->release();
      return ok ? future.release() : nullptr;
    }
    if (!bridge::on_done(pending,
                         std::static_pointer_cast<bridge::Waiters>(this->shared_from_this()))) {
      withdraw(pending);
      return nullptr;
    }
    return future.release();
  }

 private:
  void withdraw(const std::shared_ptr<bridge::Pending>& pending) override {
    std::shared_ptr<bridge::Pending> found;
    {
      std::lock_guard lock(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (*it == pending) {
          found = std::move(*it);
          waiters_.erase(it);
          break;
        }
      }
    }
    if (found) found->release();
  }

  // The settled value for one waiter; the waiters of one change share it.
  struct Settle final : bridge::Job {
    Settle(std::shared_ptr<bridge::Pending> waiter, std::shared_ptr<const T> value, bool closed,
           Convert to_python)
        : Job(std::move(waiter)), value(std::move(value)), closed(closed), to_python(to_python) {}
    PyObject* convert(bool& is_error) override { return to_python(*value, closed, is_error); }
    std::shared_ptr<const T> value;
    bool closed;
    Convert to_python;
  };

  void complete(std::vector<std::shared_ptr<bridge::Pending>> waiters, T snapshot, bool closed) {
    if (waiters.empty()) return;
    auto shared = std::make_shared<const T>(std::move(snapshot));
    for (auto& w : waiters) {
      bridge::post(std::make_shared<Settle>(std::move(w), shared, closed, convert_));
    }
  }

  std::mutex mutex_;
  T value_;
  std::vector<std::shared_ptr<bridge::Pending>> waiters_;
  bool closed_ = false;
  Settled settled_;
  Convert convert_;
};

}  // namespace vesk_voice::py
