// The message queue between a reliable socket (any thread) and its writer task (pool thread).
// The writer's wakeup belongs to the writer and lives on the pool thread only (its timer must
// not outlive the pool's context, and the socket may): the queue keeps a weak reference and
// posts each notification there.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ruvo_client_lib/detail/runtime.hpp>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/wakeup.hpp>

namespace ruvo_client_lib::socket::detail {

struct WriterQueue {
  explicit WriterQueue(std::weak_ptr<ruvo_client_lib::detail::Runtime> runtime)
      : runtime(std::move(runtime)) {}

  // Any thread. False (the message not taken) once the writer has ended.
  bool push(ruvo_common::Bytes message) {
    {
      std::lock_guard lock(mutex);
      if (receiver_closed) return false;
      items.push_back(std::move(message));
    }
    wake();
    return true;
  }
  // Any thread: no more messages will come.
  void close_senders() {
    {
      std::lock_guard lock(mutex);
      senders_closed = true;
    }
    wake();
  }
  // Any thread: hands a notification to the writer on the pool thread.
  void wake() {
    std::weak_ptr<ruvo_common::Wakeup> target;
    {
      std::lock_guard lock(mutex);
      target = wakeup;
    }
    ruvo_client_lib::detail::post_if_alive(runtime, [target] {
      if (auto w = target.lock()) w->notify();
    });
  }
  // Pool thread: the writer's wakeup, set before the writer first looks at the queue.
  void set_wakeup(std::weak_ptr<ruvo_common::Wakeup> w) {
    std::lock_guard lock(mutex);
    wakeup = std::move(w);
  }

  // Pool thread.
  std::optional<ruvo_common::Bytes> try_pop() {
    std::lock_guard lock(mutex);
    if (items.empty()) return std::nullopt;
    ruvo_common::Bytes m = std::move(items.front());
    items.pop_front();
    return m;
  }
  bool closed_and_empty() {
    std::lock_guard lock(mutex);
    return senders_closed && items.empty();
  }
  bool closed_for_senders() {
    std::lock_guard lock(mutex);
    return senders_closed;
  }
  // Any thread: whether the writer has ended.
  bool writer_ended() {
    std::lock_guard lock(mutex);
    return receiver_closed;
  }
  // Pool thread: the writer ends; returns the byte count of the messages it drops.
  std::size_t close_receiver() {
    std::deque<ruvo_common::Bytes> dropped;
    {
      std::lock_guard lock(mutex);
      receiver_closed = true;
      dropped.swap(items);
    }
    std::size_t bytes = 0;
    for (const auto& m : dropped) bytes += m.size();
    return bytes;
  }

  std::mutex mutex;
  std::deque<ruvo_common::Bytes> items;
  bool senders_closed = false;
  bool receiver_closed = false;
  std::weak_ptr<ruvo_common::Wakeup> wakeup;
  std::weak_ptr<ruvo_client_lib::detail::Runtime> runtime;
};

}  // namespace ruvo_client_lib::socket::detail
