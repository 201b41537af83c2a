// Runner: the task of one room. It reports the room's statuses, runs connect cycles (attempts
// paced by the tiered backoff), publishes the session writer when a session is open, runs the
// worker for as long as the session lasts, and starts a new cycle when it ends, until the
// application closes the room, every handle of it is gone, or the attempts fail in a way that
// ends it.
//
// Statuses in order: Joining "initial connect"; Joining with the failure's text after every
// retried attempt; Joined "" when a session opens; Joining with the error's text when a
// session ends with a retryable error; Closed with the ending error's text (none once every
// handle of the room is gone). A task that its pool drops (shutdown, or the pool released)
// before it has ended on its own ends the room as Closed "connection pool is closed", so that
// nobody waits for a join that can no longer come.
//
// Before its first session a room gives up at the first hard failure or the third failed
// attempt of a cycle; afterwards only at the third hard failure of one cycle.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/downstream.hpp>
#include <ruvo_client_lib/room/commands.hpp>
#include <ruvo_client_lib/room/error.hpp>
#include <ruvo_client_lib/room/filter.hpp>
#include <string>
#include <utility>

namespace ruvo_client_lib::room {

class Room;

class Runner {
 public:
  Runner(std::optional<std::string> gateway, std::shared_ptr<RpcFilter> filter,
         std::weak_ptr<Room> room, std::shared_ptr<CommandQueue> commands);

  // The task body.
  static asio::awaitable<void> start(Runner runner);

  // One connect cycle.
  [[nodiscard]] asio::awaitable<std::expected<connection_pool::OpenSession, RoomError>> connect(
      bool joined_before);
  // Publishes the writer and runs the worker until the session ends.
  asio::awaitable<RoomError> run_worker(connection_pool::OpenSession session);
  void emit_room_status(downstream::RoomStatus status, std::string reason);

 private:
  // Waits for Close (Requested) or the closed queue (Abandoned), dropping other commands; a
  // re-send of the own user data among them is remembered for the session's start.
  asio::awaitable<RoomError> wait_for_close();

  // Armed until the task ends on its own (or with a fault, which its fault handler reports).
  // Still armed when the runner is destroyed, the task was dropped by the pool's runtime,
  // started or not: the room then ends with the pool's Closed error.
  class DropNotice {
   public:
    DropNotice(std::weak_ptr<Room> room, std::shared_ptr<CommandQueue> commands)
        : room_(std::move(room)), commands_(std::move(commands)) {}
    DropNotice(DropNotice&& other) noexcept
        : room_(std::move(other.room_)),
          commands_(std::move(other.commands_)),
          armed_(std::exchange(other.armed_, false)) {}
    DropNotice& operator=(DropNotice&&) = delete;
    ~DropNotice();
    void disarm() { armed_ = false; }

   private:
    std::weak_ptr<Room> room_;
    std::shared_ptr<CommandQueue> commands_;
    bool armed_ = true;
  };

  std::optional<std::string> gateway_;
  std::shared_ptr<RpcFilter> filter_;
  std::weak_ptr<Room> room_;
  std::shared_ptr<CommandQueue> commands_;
  DropNotice drop_notice_;
  // A re-send of the own user data was asked for after this cycle's hello was made.
  bool resend_after_join_ = false;
};

}  // namespace ruvo_client_lib::room
