// ReliableSocket: messages in order and complete over one QUIC unidirectional stream of the
// session the socket was created in.
//
// The first send starts the socket's writer task on the pool's thread. It waits until the
// session has joined, opens the stream (WebTransport header, then the UniHello with the
// socket's address, priority and label), gives it the socket's priority in the transport's
// send scheduler (a larger value is sent first) and writes each message as
// [length][bytes] (socket_stream codec), in the order send() accepted them. Messages sent
// before the join are written after it.
//
// close() (or the drop of the last reference) lets the writer write what was accepted, then
// end the stream, also when the session joins only after the close; a socket closed before its
// first send never opens a stream. A stream
// failure (the peer stopped it, the connection is gone) ends the writer: what is still queued
// is discarded and later sends report "socket closed". unsent_bytes counts the bytes accepted
// and not yet handed to the stream; it returns to 0 once everything is written or discarded.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <ruvo_client_lib/detail/runtime.hpp>
#include <ruvo_client_lib/socket/socket.hpp>

namespace ruvo_client_lib::socket {

namespace detail {
struct WriterQueue;
}  // namespace detail

class ReliableSocket final : public Socket {
 public:
  // Null when the room's connection pool is gone. No task is started yet.
  static std::shared_ptr<ReliableSocket> create(const std::shared_ptr<room::Room>& room,
                                                ruvo_common::api::ruvo::room::HelloSocket hello);
  ~ReliableSocket() override;

  [[nodiscard]] std::expected<void, SocketError> send(
      std::span<const std::uint8_t> message) override;
  [[nodiscard]] std::expected<void, SocketError> send(ruvo_common::Bytes message) override;
  void close() override;

 private:
  ReliableSocket(std::weak_ptr<room::Room> room, std::shared_ptr<room::WriterCell> writer,
                 ruvo_common::api::ruvo::room::HelloSocket hello,
                 std::weak_ptr<ruvo_client_lib::detail::Runtime> runtime);
  std::size_t unsent_bytes() const override;

  enum class WriterState { NotStarted, Started, Closed };

  const std::weak_ptr<ruvo_client_lib::detail::Runtime> runtime_;
  // Bytes accepted by send() and not yet handed to the stream; shared with the writer task.
  const std::shared_ptr<std::atomic<std::size_t>> queued_;
  std::mutex writer_mutex_;  // guards the two below; serialises send and close
  WriterState state_ = WriterState::NotStarted;
  std::shared_ptr<detail::WriterQueue> queue_;
};

}  // namespace ruvo_client_lib::socket
