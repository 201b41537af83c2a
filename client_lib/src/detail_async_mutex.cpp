/*
 * Provides a coroutine mutex. lock takes the lock at once when it is free. Otherwise it queues a
 * shared waiter and suspends until unlock hands the lock straight to that waiter, so locked_ stays
 * true across the handoff.
 */
#include <ruvo_client_lib/detail/async_mutex.hpp>

namespace ruvo_client_lib::detail {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto waiter = std::make_shared<Waiter>(ex_);
  waiters_.push_back(waiter);
  // Unwinding (cancellation) before the lock reached the caller: give it up either way.
  struct Leave {
    AsyncMutex* m;
    Waiter* w;
    bool done = false;
    ~Leave() {
      if (done) return;
      if (w->granted) {
        m->unlock();
      } else {
        w->gone = true;
      }
    }
  } leave{this, waiter.get()};
  while (!waiter->granted) co_await waiter->wakeup.wait();
  // Setting done before returning keeps the destructor from releasing the lock that the caller now
  // owns through Guard.
  leave.done = true;
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  while (!waiters_.empty()) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    // Waiters that left through cancellation are skipped. If none remain, the mutex becomes free.
    if (next->gone) continue;
    next->granted = true;
    next->wakeup.notify();
    return;
  }
  locked_ = false;
}

}  // namespace ruvo_client_lib::detail
