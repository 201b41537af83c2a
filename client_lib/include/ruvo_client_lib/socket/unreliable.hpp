// UnreliableSocket: each message is one QUIC datagram of the session, built and sent on the
// calling thread: [session-id prefix][kind 2][address, priority, label][message]. No
// acknowledgement, no retransmission, no task.
//
// send: "socket closed" once closed or when its session has ended (or the connection takes no
// datagrams); success without sending anything while the room has not joined yet;
// "message can be at most {} bytes long" with the connection's maximum datagram size when the
// whole datagram (prefix and header included) is larger than that.
//
// A negative priority or label is written in MessagePack's signed form, which every reader of
// the socket header accepts.
#pragma once

#include <atomic>
#include <memory>
#include <ruvo_client_lib/socket/socket.hpp>

namespace ruvo_client_lib::socket {

class UnreliableSocket final : public Socket {
 public:
  // A socket on the room's current session (never fails).
  static std::shared_ptr<UnreliableSocket> create(const std::shared_ptr<room::Room>& room,
                                                  ruvo_common::api::ruvo::room::HelloSocket hello);

  using Socket::send;  // a shared buffer goes out as its bytes
  [[nodiscard]] std::expected<void, SocketError> send(
      std::span<const std::uint8_t> message) override;
  void close() override;

 private:
  UnreliableSocket(std::weak_ptr<room::Room> room, std::shared_ptr<room::WriterCell> writer,
                   ruvo_common::api::ruvo::room::HelloSocket hello);
  std::size_t unsent_bytes() const override { return 0; }

  std::atomic<bool> closed_{false};
};

}  // namespace ruvo_client_lib::socket
