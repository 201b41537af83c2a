// Intake: items prepared concurrently by tasks of one single-threaded executor and taken in
// the order they become ready, with a bound on how many may be under way at once.
//
// A producer loop calls reserve() before it starts preparing an item (waiting while `limit`
// slots are held), then hands the item (or nothing, when preparing failed) to deliver(). A slot
// is held from reserve() until its item was taken by take(), so neither preparing nor
// untaken items can grow beyond the limit. end() says that no more items will be reserved;
// take() then gives nothing once every reserved item is accounted for. stop() is the owner's
// exit: waiting producers return, later deliveries are dropped (and with them the items).
//
// Every call runs on the executor's thread. The waits are timer waits, so they take part in
// per-operation cancellation (`a || b`).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <ruvo_common/wakeup.hpp>
#include <utility>

namespace ruvo_common {

template <class Item>
class Intake {
 public:
  Intake(const asio::any_io_executor& ex, std::size_t limit)
      : limit_(limit == 0 ? 1 : limit), ready_wakeup_(ex), slot_wakeup_(ex), stop_wakeup_(ex) {}

  // Waits for a free slot and holds it; false once stopped.
  asio::awaitable<bool> reserve() {
    while (held_ >= limit_ && !stopped_) co_await slot_wakeup_.wait();
    if (stopped_) co_return false;
    ++held_;
    co_return true;
  }

  // The prepared item of a reserved slot, or nothing (the slot is then free again).
  void deliver(std::optional<Item> item) {
    if (item && !stopped_) {
      ready_.push_back(std::move(*item));
    } else {
      release_slot();
    }
    ready_wakeup_.notify();
  }

  // No more reservations follow.
  void end() {
    ended_ = true;
    ready_wakeup_.notify();
  }

  // The next ready item; nothing once ended (or stopped) and every slot is accounted for.
  asio::awaitable<std::optional<Item>> take() {
    for (;;) {
      if (!ready_.empty()) {
        std::optional<Item> item(std::move(ready_.front()));
        ready_.pop_front();
        release_slot();
        co_return item;
      }
      if (stopped_ || (ended_ && held_ == 0)) co_return std::nullopt;
      co_await ready_wakeup_.wait();
    }
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    held_ -= ready_.size();
    ready_.clear();
    ready_wakeup_.notify();
    slot_wakeup_.notify();
    stop_wakeup_.notify();
  }
  bool stopped() const { return stopped_; }
  // Completes once stopped: the other side of `op || intake.stopped_wait()`.
  asio::awaitable<void> stopped_wait() {
    while (!stopped_) co_await stop_wakeup_.wait();
  }

  // Slots held: items being prepared plus items ready but not taken.
  std::size_t held() const { return held_; }
  std::size_t limit() const { return limit_; }

 private:
  void release_slot() {
    --held_;
    slot_wakeup_.notify();
  }

  std::size_t limit_;
  std::size_t held_ = 0;
  std::deque<Item> ready_;
  bool ended_ = false;
  bool stopped_ = false;
  Wakeup ready_wakeup_;
  Wakeup slot_wakeup_;
  Wakeup stop_wakeup_;
};

}  // namespace ruvo_common
