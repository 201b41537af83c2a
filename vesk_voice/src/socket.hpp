// Peer sockets from Python: VeskSocket (a shared handle on one socket of the room client),
// VeskSocketInfo (a snapshot of its state), VeskSocketMessage (one received message, the item
// of a room's socket queue) and VeskSocketStream (the async iterator over that queue).
//
// A room's sink pushes every received socket message into the room's SocketQueue on the pool
// thread; VeskRoom.sockets() hands out streams over it, and VeskRoom.create_socket opens
// outgoing sockets on the local ports of the room's port counter.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <ruvo_client_lib/socket/port.hpp>
#include <ruvo_common/bytes.hpp>

#include "error.hpp"
#include "py/async_queue.hpp"
#include "py/ref.hpp"

namespace ruvo_client_lib::room {
class Room;
}
namespace ruvo_client_lib::socket {
class Socket;
}

namespace vesk_voice::socket {

// One message received on a socket: the socket it arrived on (opened by either side) and its
// payload.
struct Message {
  std::shared_ptr<ruvo_client_lib::socket::Socket> socket;
  ruvo_common::Bytes data;
};

using SocketQueue = py::AsyncQueue<Message>;

// A new VeskSocketMessage object (GIL held), for the queue.
PyObject* message_to_python(const Message& message, bool& is_error);

// VeskRoom.create_socket on `room`, its arguments converted: takes a port from `ports` (the
// room's own counter), then opens the socket. A new VeskSocket (new reference; nullptr with an
// error set), or the VeskError to raise.
[[nodiscard]] std::expected<PyObject*, PyErr> create_socket(
    const std::shared_ptr<ruvo_client_lib::room::Room>& room,
    ruvo_client_lib::socket::PortCounter& ports, uint32_t remote_peer_id, int8_t kind,
    int32_t priority, int32_t label);

// A new VeskSocketStream over `queue` (GIL held).
PyObject* stream(const std::shared_ptr<SocketQueue>& queue);

// The classes; borrowed, nullptr with an error.
PyTypeObject* socket_class();
PyTypeObject* socket_info_class();
PyTypeObject* socket_message_class();
PyTypeObject* socket_stream_class();

}  // namespace vesk_voice::socket
