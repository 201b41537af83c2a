// A wake-up for the coroutines of one connection thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <cstdint>
#include <system_error>

namespace ruvo_common::quic::detail {

// Wakes every coroutine waiting on it. Waiters re-check their condition after waking; since
// everything runs on one thread, no wake-up is lost between the check and the wait.
// A channel without capacity, not a timer: timer changes cost a timerfd_settime each.
class Event {
 public:
  // `wakes`, when given, counts every waiter woken (a connection's tally, see reads_done).
  explicit Event(const asio::any_io_executor& ex, std::uint64_t* wakes = nullptr)
      : channel_(ex, 0), wakes_(wakes) {}
  void notify() {
    while (channel_.try_send(std::error_code{}, 0)) {
      if (wakes_) ++*wakes_;
    }
  }
  // Throws asio's operation_aborted when the waiting operation is cancelled.
  asio::awaitable<void> wait();

 private:
  asio::experimental::channel<void(std::error_code, int)> channel_;
  std::uint64_t* wakes_;
};

}  // namespace ruvo_common::quic::detail
