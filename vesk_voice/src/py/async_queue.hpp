// AsyncQueue: a queue written by a thread that never touches Python (the pool thread) and read
// by awaitables on asyncio loops. Unbounded, or bounded for its lossy items (QueueItems).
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

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "py/bridge.hpp"
#include "py/exception.hpp"
#include "py/queue_items.hpp"

namespace vesk_voice::py {

template <class T>
class AsyncQueue final : public std::enable_shared_from_this<AsyncQueue<T>>,
                         public bridge::Waiters {
 public:
  // Turns an item into its Python value under the GIL; sets `is_error` when the value is an
  // exception to fail the future with; nullptr with an error set fails it with that error.
  using Convert = PyObject* (*)(const T& item, bool& is_error);

  explicit AsyncQueue(Convert convert, QueueBound<T> bound = {})
      : convert_(convert), items_(bound) {}

  // Sending side: any thread, never blocks, never touches Python.
  void push(T item) {
    std::shared_ptr<bridge::Pending> waiter;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        (void)items_.push_back(std::move(item));
        return;
      }
      waiter = std::move(waiters_.front());
      waiters_.pop_front();
    }
    hand(std::move(waiter), std::move(item));
  }

  // Lossy items dropped unread from the full queue so far. Any thread.
  std::uint64_t dropped() {
    std::lock_guard lock(mutex_);
    return items_.dropped();
  }

  // Every sender is gone: waiters get StopAsyncIteration, items still queued are delivered.
  void close() {
    std::deque<std::shared_ptr<bridge::Pending>> waiters;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) bridge::post(std::make_shared<Stop>(std::move(w)));
  }

  // An awaitable of the next item (new reference), or nullptr with an error (RuntimeError
  // without a running loop). Loop thread, GIL held.
  PyObject* next() {
    PyRef loop{bridge::running_loop()};
    if (!loop) return nullptr;
    std::shared_ptr<bridge::Pending> pending;
    for (;;) {
      std::optional<T> item;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        if (waiters_.empty() && !items_.empty()) {
          item = items_.pop_front();
        } else if (closed_ && items_.empty()) {
          stop = true;
        } else if (pending) {
          waiters_.push_back(pending);
          break;
        }
      }
      if (item || stop) {
        // Ready now: a future completed at once, which its await takes without a loop pass.
        if (pending) pending->release();
        bool is_error = stop;
        PyObject* value = stop ? bridge::stop_async_iteration() : convert_(*item, is_error);
        return bridge::completed_future(loop.get(), value, is_error);
      }
      // Made without the lock (it runs Python code); the queue is looked at again then.
      pending = bridge::Pending::create(loop.get());
      if (!pending) return nullptr;
    }
    // A cancelled waiter leaves the line; an item already on its way is put back by the Job.
    if (!bridge::on_done(pending,
                         std::static_pointer_cast<bridge::Waiters>(this->shared_from_this()))) {
      withdraw(pending);
      return nullptr;
    }
    return Py_NewRef(pending->future());
  }

  // Items waiting; those handed to futures of loops closed since count again. GIL held.
  std::size_t size() {
    bridge::reclaim();
    std::lock_guard lock(mutex_);
    return items_.size();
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

  // An item on its way to a waiter; back to the head of the queue if the waiter is gone.
  struct Handed final : bridge::Job {
    Handed(std::shared_ptr<bridge::Pending> waiter, T item, std::weak_ptr<AsyncQueue> queue,
           Convert to_python)
        : Job(std::move(waiter)),
          item(std::move(item)),
          queue(std::move(queue)),
          to_python(to_python) {}
    PyObject* convert(bool& is_error) override { return to_python(item, is_error); }
    void undo() override {
      if (auto q = queue.lock()) q->push_front(std::move(item));
    }
    T item;
    std::weak_ptr<AsyncQueue> queue;
    Convert to_python;
  };

  // The end of the queue for a waiter.
  struct Stop final : bridge::Job {
    using Job::Job;
    PyObject* convert(bool& is_error) override {
      is_error = true;
      return bridge::stop_async_iteration();
    }
  };

  void hand(std::shared_ptr<bridge::Pending> waiter, T item) {
    bridge::post(std::make_shared<Handed>(std::move(waiter), std::move(item),
                                          this->weak_from_this(), convert_));
  }

  Convert convert_;
  std::mutex mutex_;
  QueueItems<T> items_;
  std::deque<std::shared_ptr<bridge::Pending>> waiters_;
  bool closed_ = false;
};

}  // namespace vesk_voice::py
