/*
 * Implements a queue of room messages that many threads may push into, drained by a receiver on
 * the pool executor. push and close_senders change state under the mutex, then post a wakeup
 * notification to the runtime. The receiver polls try_recv and waits on the wakeup when it sees
 * Empty. The wakeup is created lazily on the receiver side. close_receiver discards pending items
 * and makes later pushes fail.
 */
#include <ruvo_client_lib/room/commands.hpp>

namespace ruvo_client_lib::room {

CommandQueue::CommandQueue(asio::any_io_executor executor, std::weak_ptr<detail::Runtime> runtime)
    : executor_(std::move(executor)), runtime_(std::move(runtime)) {}

void CommandQueue::wake() {
  // The wakeup belongs to the pool thread: hand the notification over to it. Before the
  // receiver's first try_recv there is none, and nothing to wake: that try_recv sees the item.
  detail::post_if_alive(runtime_, [self = shared_from_this()] {
    if (self->wakeup_) self->wakeup_->notify();
  });
}

std::shared_ptr<ruvo_common::Wakeup> CommandQueue::wakeup() {
  if (!wakeup_) wakeup_ = std::make_shared<ruvo_common::Wakeup>(executor_);
  return wakeup_;
}

asio::awaitable<void> CommandQueue::wait() {
  auto wakeup = this->wakeup();
  co_await wakeup->wait();
}

bool CommandQueue::push(RoomMessage message) {
  {
    std::lock_guard lock(mutex_);
    // Once the receiver is gone, push refuses the message, so the caller learns it was not queued.
    if (receiver_closed_) return false;
    items_.push_back(std::move(message));
  }
  wake();
  return true;
}

void CommandQueue::close_senders() {
  {
    std::lock_guard lock(mutex_);
    senders_closed_ = true;
  }
  wake();
}

void CommandQueue::close_receiver() {
  {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    items_.clear();
  }
  wakeup_.reset();
}

bool CommandQueue::receiver_closed() const {
  std::lock_guard lock(mutex_);
  return receiver_closed_;
}

std::variant<RoomMessage, CommandQueue::Empty, CommandQueue::Closed> CommandQueue::try_recv() {
  // Creating the wakeup before looking at the items means a push landing after this look finds a
  // wakeup to notify.
  if (!wakeup_ && !receiver_closed()) wakeup_ = std::make_shared<ruvo_common::Wakeup>(executor_);
  std::lock_guard lock(mutex_);
  if (!items_.empty()) {
    RoomMessage m = std::move(items_.front());
    items_.pop_front();
    return m;
  }
  // Items still queued when senders close are drained first; Closed comes only once the queue is
  // empty.
  if (senders_closed_) return Closed{};
  return Empty{};
}

}  // namespace ruvo_client_lib::room
