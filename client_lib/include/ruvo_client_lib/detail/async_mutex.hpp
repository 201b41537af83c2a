// AsyncMutex: a mutex for tasks of one single-threaded executor, served in arrival order.
// Holding it across suspension points never blocks the thread. A waiter that is cancelled
// leaves the queue; one cancelled right after it was granted the lock passes it on.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <ruvo_common/wakeup.hpp>

namespace ruvo_client_lib::detail {

class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  asio::awaitable<Guard> lock();

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wakeup(ex) {}
    ruvo_common::Wakeup wakeup;
    bool granted = false;
    bool gone = false;
  };
  void unlock();

  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ruvo_client_lib::detail
