/*
 * Common state of every socket: its kind, the hello it was opened with, an id from ids::next_id(),
 * and weak links to its room and to the writer cell it was created with.
 */
#include <ruvo_client_lib/ids.hpp>
#include <ruvo_client_lib/socket/socket.hpp>

namespace ruvo_client_lib::socket {

Socket::Socket(SocketType kind, std::weak_ptr<room::Room> room,
               std::shared_ptr<room::WriterCell> writer,
               ruvo_common::api::ruvo::room::HelloSocket hello)
    : room_(std::move(room)),
      writer_(std::move(writer)),
      kind_(kind),
      hello_(hello),
      id_(ids::next_id()) {}

SocketInfo Socket::information() const {
  return SocketInfo{unsent_bytes(), remote_peer_id(), hello_.priority, hello_.label,
                    kind_,          is_inbound()};
}

std::shared_ptr<room::Room> Socket::current_room() const {
  auto room = room_.lock();
  auto cell = writer_.lock();
  // A room that now uses another writer cell counts as gone, just like an expired room or cell.
  if (!room || !cell || room->session_writer() != cell) return nullptr;
  return room;
}

}  // namespace ruvo_client_lib::socket
