// The command queue of a room: unbounded, filled from any thread (the binding, the cipher's
// callbacks), emptied by the room's task on the pool thread. It closes for senders when the
// room's task ends (its receiver is gone) and for the receiver when the room is gone (its only
// sender).
#pragma once

#include <asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ruvo_client_lib/detail/runtime.hpp>
#include <ruvo_common/wakeup.hpp>
#include <string>
#include <variant>

namespace ruvo_client_lib::room {

struct RoomMessage {
  struct Rpc {
    std::string text;  // the JSON form of one Call
  };
  struct ResendUserData {};
  // Ends the room once what was queued before it has been written: asked by the application
  // ("room closed by user request"), or by the pool as it stops (its "connection pool is
  // closed").
  struct Close {
    bool by_pool = false;
  };
  std::variant<Rpc, ResendUserData, Close> value;
};

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
 public:
  // `executor` is the receiver's; `runtime` tells whether it still exists.
  CommandQueue(asio::any_io_executor executor, std::weak_ptr<detail::Runtime> runtime);

  // Any thread. False (the item dropped) once the receiver is gone.
  bool push(RoomMessage message);
  // Any thread: the sender is gone; the receiver sees the queue closed once it is empty.
  void close_senders();
  // The receiver is gone: later pushes are dropped.
  void close_receiver();
  bool receiver_closed() const;

  struct Closed {};
  struct Empty {};
  // Pool thread: the next item, Empty, or Closed (no sender left and nothing queued).
  std::variant<RoomMessage, Empty, Closed> try_recv();
  // Pool thread, after try_recv: returns when an item or the closing may have arrived.
  asio::awaitable<void> wait();
  // Pool thread, while the receiver is there: the wakeup wait() waits on, for a receiver that
  // waits on this queue and on other sources at once.
  std::shared_ptr<ruvo_common::Wakeup> wakeup();

 private:
  void wake();

  mutable std::mutex mutex_;
  std::deque<RoomMessage> items_;
  bool senders_closed_ = false;
  bool receiver_closed_ = false;
  // Pool thread only: made by the receiver's first try_recv and released with the receiver, so
  // that its timer never outlives the pool's context (the queue may, with its room).
  std::shared_ptr<ruvo_common::Wakeup> wakeup_;
  asio::any_io_executor executor_;
  std::weak_ptr<detail::Runtime> runtime_;
};

}  // namespace ruvo_client_lib::room
