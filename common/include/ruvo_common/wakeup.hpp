// Wakeup: a notification between tasks of one single-threaded executor. Every call runs on
// the executor's thread; a wait is an ordinary timer wait, so it takes part in per-operation
// cancellation (`a || b`).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>

namespace ruvo_common {

// A notification between tasks of one single-threaded executor: notify() wakes the tasks
// waiting in wait(), or the next one that waits. Waiters re-check their condition.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& ex)
      : timer_(ex, std::chrono::steady_clock::time_point::max()) {}

  void notify() {
    pending_ = true;
    timer_.cancel();
  }

  asio::awaitable<void> wait() {
    if (!pending_) {
      std::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    pending_ = false;
  }

 private:
  // The expiry stays at the end of time: re-arming would cancel the other waiters.
  asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace ruvo_common
