// AsyncQueue: an unbounded queue written by a thread that never touches Python (the pool
// thread) and read by awaitables on asyncio loops.
//
// Waiters are served first come, first served, one item each: the receiver's async mutex. An
// item goes to the oldest waiter, or stays queued when nobody waits. A waiter whose future is
// cancelled leaves the line and takes nothing; an item already handed to a future that is
// cancelled at the same moment (or whose loop has closed) goes back to the head of the queue.
// Once the sending side is closed and the queue is empty, waiters get StopAsyncIteration.
//
//   auto q = std::make_shared<py::AsyncQueue<std::string>>(&event_to_python);
//   q->push(text);            // pool thread
//   PyObject* f = q->next();  // loop thread, GIL held: a future of the next item
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "py/bridge.hpp"
#include "py/exception.hpp"

namespace vesk_voice::py {

template <class T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>> {
 public:
  // Turns an item into its Python value under the GIL; sets `is_error` when the value is an
  // exception to fail the future with; nullptr with an error set fails it with that error.
  using Convert = PyObject* (*)(const T& item, bool& is_error);

  explicit AsyncQueue(Convert convert) : convert_(convert) {}

  // Sending side: any thread, never blocks, never touches Python.
  void push(T item) {
    std::shared_ptr<bridge::Pending> waiter;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        items_.push_back(std::move(item));
        return;
      }
      waiter = std::move(waiters_.front());
      waiters_.pop_front();
    }
    hand(std::move(waiter), std::move(item));
  }

  // Every sender is gone: waiters get StopAsyncIteration, items still queued are delivered.
  void close() {
    std::deque<std::shared_ptr<bridge::Pending>> waiters;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) {
      bridge::post(
          std::make_shared<bridge::Job>(bridge::Job{std::move(w),
                                                    [](bool& is_error) {
                                                      is_error = true;
                                                      return bridge::stop_async_iteration();
                                                    },
                                                    {}}));
    }
  }

  // An awaitable of the next item (new reference), or nullptr with an error (RuntimeError
  // without a running loop). Loop thread, GIL held.
  PyObject* next() {
    auto pending = bridge::Pending::create();
    if (!pending) return nullptr;
    std::optional<T> item;
    bool stop = false;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty() && !items_.empty()) {
        item.emplace(std::move(items_.front()));
        items_.pop_front();
      } else if (closed_ && items_.empty()) {
        stop = true;
      } else {
        waiters_.push_back(pending);
      }
    }
    PyRef future = PyRef::borrow(pending->future());
    if (item || stop) {
      bool is_error = stop;
      PyObject* value = stop ? bridge::stop_async_iteration() : convert_(*item, is_error);
      if (value == nullptr) {
        value = take_exception();
        is_error = true;
      }
      bool ok = pending->complete_now(value, is_error);
      pending->release();
      return ok ? future.release() : nullptr;
    }
    // A cancelled waiter leaves the line; an item already on its way is put back by the Job.
    std::weak_ptr<AsyncQueue> self = this->shared_from_this();
    std::weak_ptr<bridge::Pending> weak = pending;
    if (!bridge::on_done(pending, [self, weak] {
          auto q = self.lock();
          auto p = weak.lock();
          if (q && p) q->withdraw(p);
        })) {
      withdraw(pending);
      return nullptr;
    }
    return future.release();
  }

  // Items waiting; those handed to futures of loops closed since count again. GIL held.
  std::size_t size() {
    bridge::reclaim();
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  void withdraw(const std::shared_ptr<bridge::Pending>& pending) {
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
    if (found) found->release();  // GIL held: done callbacks run on the loop thread
  }

  // Back to the head: the oldest waiter gets it, else it waits first in line.
  void push_front(T item) {
    std::shared_ptr<bridge::Pending> waiter;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        items_.push_front(std::move(item));
        return;
      }
      waiter = std::move(waiters_.front());
      waiters_.pop_front();
    }
    hand(std::move(waiter), std::move(item));
  }

  void hand(std::shared_ptr<bridge::Pending> waiter, T item) {
    auto shared = std::make_shared<T>(std::move(item));
    std::weak_ptr<AsyncQueue> self = this->shared_from_this();
    Convert convert = convert_;
    bridge::post(std::make_shared<bridge::Job>(bridge::Job{
        std::move(waiter), [shared, convert](bool& is_error) { return convert(*shared, is_error); },
        [shared, self] {
          if (auto q = self.lock()) q->push_front(std::move(*shared));
        }}));
  }

  Convert convert_;
  std::mutex mutex_;
  std::deque<T> items_;
  std::deque<std::shared_ptr<bridge::Pending>> waiters_;
  bool closed_ = false;
};

}  // namespace vesk_voice::py
