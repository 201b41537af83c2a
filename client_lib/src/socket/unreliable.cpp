/*
 * Sends each message of an unreliable socket as one datagram on the room's current session. send
 * runs its checks in order: the closed flag, whether the room still uses the same writer cell,
 * whether a session is present, and whether the datagram limit is known. It then writes the
 * session prefix, the socket header and the message into one buffer and hands it to the session.
 * close only raises the flag, so later sends report closed.
 */
#include <algorithm>
#include <ruvo_client_lib/socket/unreliable.hpp>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/datagram/framing.hpp>

namespace ruvo_client_lib::socket {

namespace datagram = ruvo_common::datagram;

std::shared_ptr<UnreliableSocket> UnreliableSocket::create(
    const std::shared_ptr<room::Room>& room, ruvo_common::api::ruvo::room::HelloSocket hello) {
  return std::shared_ptr<UnreliableSocket>(
      new UnreliableSocket(room, room->session_writer(), hello));
}

UnreliableSocket::UnreliableSocket(std::weak_ptr<room::Room> room,
                                   std::shared_ptr<room::WriterCell> writer,
                                   ruvo_common::api::ruvo::room::HelloSocket hello)
    : Socket(SocketType::Unreliable, std::move(room), std::move(writer), hello) {}

std::expected<void, SocketError> UnreliableSocket::send(std::span<const std::uint8_t> message) {
  if (closed_.load(std::memory_order_acquire)) return std::unexpected(SocketError::closed());
  auto cell = writer_.lock();
  if (!cell || !current_room()) return std::unexpected(SocketError::closed());
  auto session = cell->get();
  if (!session) return {};  // not joined yet: nothing to send on
  const auto max = session->connection().max_datagram_size();
  if (!max) return std::unexpected(SocketError::closed());

  // Prefix (at most 8 bytes), kind and socket header (at most 21) and the message, never more
  // than the connection takes.
  std::vector<std::uint8_t> out;
  // 32 covers the at most 29 header bytes, and the cap keeps the reservation within the
  // connection's limit.
  out.reserve(std::min(*max, message.size() + 32));
  datagram::write_session_prefix(session->session_id(), out);
  const datagram::SocketHeader header{address(), priority(), label()};
  if (!datagram::DatagramHeader::make_socket(header).serialize(out)) {
    return std::unexpected(SocketError::closed());
  }
  // With a limit of 1200 and 25 header bytes, a 1176-byte message makes 1201, so it is refused as
  // too long and reports the 1200.
  if (out.size() + message.size() > *max) {
    return std::unexpected(SocketError::message_too_long(*max));
  }
  out.insert(out.end(), message.begin(), message.end());
  if (!session->send_datagram(ruvo_common::Bytes::from_vector(std::move(out)))) {
    return std::unexpected(SocketError::closed());
  }
  return {};
}

void UnreliableSocket::close() { closed_.store(true, std::memory_order_release); }

}  // namespace ruvo_client_lib::socket
