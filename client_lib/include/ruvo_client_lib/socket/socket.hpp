// Socket: one peer socket of a room, carrying application messages between this client and
// one other peer through the room's server. Two kinds share this interface:
//
//   Reliable    (reliable.hpp)    messages in order and complete over one QUIC uni stream of
//                                 the session; at most kMaxMessageBytes each
//   Unreliable  (unreliable.hpp)  each message one QUIC datagram, sent on the calling thread
//
// A socket is bound to the session that was current when it was created: once that session
// has ended, send() reports "socket closed" and the application creates a new socket. Sockets
// this side opens come from Room::create_reliable_socket / create_unreliable_socket; sockets
// the remote peer opens show up as the `socket` of a DownstreamMessage::Socket, with
// is_inbound() true, and send() on them answers that peer.
//
// send, close, information and the accessors may be called from any thread, concurrently.
//
//   auto s = room->create_reliable_socket(PeerId(7), 1, /*priority=*/0, /*label=*/0);
//   if (auto sent = s->send(bytes); !sent) log(sent.error().text());
//   s->close();   // what was sent still goes out; later sends: "socket closed"
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_client_lib/socket/error.hpp>
#include <ruvo_common/api/ruvo/room/stream_hellos.hpp>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/ids.hpp>
#include <ruvo_common/socket_address.hpp>
#include <span>

namespace ruvo_client_lib::socket {

using room::SocketType;  // Reliable = 0, Unreliable = 1

// The longest message a reliable socket takes (10 MiB); longer ones are refused with
// MessageTooLong(kMaxMessageBytes), and a peer's longer announcement is skipped.
inline constexpr std::size_t kMaxMessageBytes = 10485760;

// A snapshot of a socket's state.
struct SocketInfo {
  // Reliable: bytes accepted by send() and not yet handed to the stream; unreliable: 0.
  std::size_t unsent_bytes = 0;
  ruvo_common::api::PeerId remote_peer_id;
  std::int32_t priority = 0;
  std::int32_t label = 0;
  SocketType kind = SocketType::Reliable;
  bool is_inbound = false;  // the remote peer opened the socket

  friend bool operator==(const SocketInfo&, const SocketInfo&) = default;
};

class Socket {
 public:
  virtual ~Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Queues (reliable) or sends (unreliable) one message; the bytes are copied or sent before
  // it returns. Errors: MessageTooLong with the limit, Closed.
  [[nodiscard]] virtual std::expected<void, SocketError> send(
      std::span<const std::uint8_t> message) = 0;
  // The same for a message in a shared buffer: a reliable socket queues the buffer itself
  // instead of a copy (the caller's later use of it is unaffected: Bytes are immutable), so a
  // large message is not read once more before the stream takes it.
  [[nodiscard]] virtual std::expected<void, SocketError> send(ruvo_common::Bytes message) {
    return send(message.span());
  }
  // Shuts the sending side: messages already accepted still go out (reliable); later sends
  // report Closed. Closing again does nothing. Receiving is not affected.
  virtual void close() = 0;

  SocketInfo information() const;

  // From the process-wide id counter at creation; stable for the socket's life.
  std::uint32_t id() const { return id_; }
  SocketType kind() const { return kind_; }
  ruvo_common::api::PeerId remote_peer_id() const { return hello_.address.remote_peer_id(); }
  // The address as this side writes it: the remote peer, the port, and the reply flag set when
  // the remote peer opened the socket.
  ruvo_common::api::SocketAddress address() const { return hello_.address; }
  bool is_inbound() const { return hello_.address.is_reply(); }
  std::int32_t priority() const { return hello_.priority; }
  std::int32_t label() const { return hello_.label; }
  const ruvo_common::api::ruvo::room::HelloSocket& hello() const { return hello_; }

 protected:
  Socket(SocketType kind, std::weak_ptr<room::Room> room, std::shared_ptr<room::WriterCell> writer,
         ruvo_common::api::ruvo::room::HelloSocket hello);

  virtual std::size_t unsent_bytes() const = 0;
  // The room, when it still exists and its current session is the one this socket was created
  // in; null otherwise.
  std::shared_ptr<room::Room> current_room() const;

  const std::weak_ptr<room::Room> room_;
  // The writer cell of the socket's session, held weakly: a cell that is gone belongs to a
  // session that has ended, and a socket kept by the application never keeps a session's
  // connection objects beyond the room's (and its pool's) life.
  const std::weak_ptr<room::WriterCell> writer_;

 private:
  const SocketType kind_;
  const ruvo_common::api::ruvo::room::HelloSocket hello_;
  const std::uint32_t id_;
};

}  // namespace ruvo_client_lib::socket
