/*
 * Python classes for a room's peer sockets: VeskSocket wraps a shared handle of the room client's
 * socket, VeskSocketInfo is a copied snapshot of its information, VeskSocketMessage pairs a
 * received payload with its socket, and VeskSocketStream is an async iterator over the room's
 * socket queue. create_socket takes a port from the room's counter and asks the room for a
 * reliable or an unreliable socket. message_to_python is the conversion the socket queue applies,
 * and a message's `socket` getter wraps the same handle the message holds, so a program can reply
 * on a socket the remote peer opened. The kind is carried as 1 for unreliable and 0 otherwise.
 */
#include "socket.hpp"

#include <fmt/format.h>

#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_client_lib/socket/socket.hpp>
#include <span>
#include <string>
#include <utility>

#include "enums.hpp"
#include "py/class.hpp"

namespace vesk_voice::socket {
namespace {

namespace rc = ruvo_client_lib;
using SocketHandle = std::shared_ptr<rc::socket::Socket>;

// The two failure texts of create_socket: no port could be taken, or the room returned no socket.
constexpr const char* kNoPortsLeft = "no socket ports left on this room";
constexpr const char* kNotConnected = "failed to create socket; the room is not connected";

// 1 for Unreliable and 0 for any other kind, the encoding kind_of turns back into the socket-type
// enum member.
int8_t kind_value(rc::socket::SocketType kind) {
  return kind == rc::socket::SocketType::Unreliable ? 1 : 0;
}

// ---- VeskSocketInfo ----

struct Info {
  int8_t kind = 0;
  bool is_inbound = false;
  uint32_t remote_peer_id = 0;
  int32_t priority = 0;
  int32_t label = 0;
  // As of the information() call that made the snapshot; it does not update later.
  std::size_t unsent_bytes = 0;
};

struct InfoSpec {
  using State = Info;
  static constexpr const char* kName = "VeskSocketInfo";
  static constexpr const char* kDoc = "Snapshot of a socket's state.";
  static void define(py::Builder<InfoSpec>& c);
};

PyObject* kind_of(const Info& i) { return enums::socket_type().member(i.kind); }

void InfoSpec::define(py::Builder<InfoSpec>& c) {
  c.getter<&kind_of>("kind", "Delivery guarantee");
  c.readonly<&Info::is_inbound>("is_inbound", "Whether the remote peer opened this socket");
  c.readonly<&Info::remote_peer_id>("remote_peer_id", "The peer on the other end");
  c.readonly<&Info::priority>("priority", "Priority the socket was opened with");
  c.readonly<&Info::label>("label", "Application-defined label the socket was opened with");
  c.readonly<&Info::unsent_bytes>("unsent_bytes", "Bytes queued but not yet transmitted");
}

// ---- VeskSocket ----

struct Socket {
  // Shared, so a VeskSocket and every message that arrived on the socket can point at the same
  // socket.
  SocketHandle socket;
};

struct SocketSpec {
  using State = Socket;
  static constexpr const char* kName = "VeskSocket";
  static constexpr const char* kDoc =
      "A socket to one remote peer.\n"
      "\n"
      "Sockets are bound to the connection they were opened on. After a reconnect, sending\n"
      "fails and a new socket has to be created.";
  static void define(py::Builder<SocketSpec>& c);
};

// A failed send comes back as the socket's error converted to a PyErr; success returns nothing.
[[nodiscard]] std::expected<void, PyErr> send(const Socket& s, std::span<const uint8_t> data) {
  auto sent = s.socket->send(data);
  if (!sent) return std::unexpected(to_py_err(sent.error()));
  return {};
}

// Keeps the handle, so the getters still work after close.
void close(const Socket& s) { s.socket->close(); }

uint32_t id_of(const Socket& s) { return s.socket->id(); }

uint32_t remote_peer_id_of(const Socket& s) { return s.socket->remote_peer_id().value; }

// Reads the socket's information once and copies it into a new VeskSocketInfo.
PyObject* info_of(const Socket& s) {
  auto i = s.socket->information();
  return py::Class<InfoSpec>::wrap(Info{kind_value(i.kind), i.is_inbound, i.remote_peer_id.value,
                                        i.priority, i.label, i.unsent_bytes});
}

// The id comes from the socket itself, while peer, kind and direction come from one information()
// read.
std::string repr(const Socket& s) {
  auto i = s.socket->information();
  return fmt::format("VeskSocket(id={}, remote_peer_id={}, kind={}, inbound={})", s.socket->id(),
                     i.remote_peer_id.value, kind_value(i.kind), i.is_inbound);
}

void SocketSpec::define(py::Builder<SocketSpec>& c) {
  c.method<&send>("send", {"data"},
                  "Send a message to the remote peer.\n"
                  "\n"
                  "Raises:\n"
                  "    VeskError: If the message is too large for the socket or the socket is "
                  "closed");
  c.method<&close>("close", {},
                   "Shut down the sending side. Queued messages still go out, and the remote peer "
                   "can keep\n"
                   "sending.");
  c.getter<&id_of>("id", "Identifier of the socket, stable for its lifetime.");
  c.getter<&remote_peer_id_of>("remote_peer_id", "The peer on the other end.");
  c.getter<&info_of>("info", "Current state of the socket.");
  c.repr<&repr>();
}

// ---- VeskSocketMessage ----

struct MessageSpec {
  using State = Message;
  static constexpr const char* kName = "VeskSocketMessage";
  static constexpr const char* kDoc =
      "A message received on a socket.\n"
      "\n"
      "The first message on a socket the remote peer opened is also how that socket shows up.";
  static void define(py::Builder<MessageSpec>& c);
};

// Wraps a copy of the message's handle on each access.
PyObject* message_socket(const Message& m) { return py::Class<SocketSpec>::wrap(Socket{m.socket}); }

// Converted to bytes on each access; nothing is cached here.
PyObject* message_data(const Message& m) { return py::to_py_bytes(m.data.span()); }

std::string message_repr(const Message& m) {
  return fmt::format("VeskSocketMessage(socket_id={}, peer_id={}, len={})", m.socket->id(),
                     m.socket->remote_peer_id().value, m.data.size());
}

void MessageSpec::define(py::Builder<MessageSpec>& c) {
  c.getter<&message_socket>("socket", "The socket the message arrived on");
  c.getter<&message_data>("data", "The message payload.");
  c.repr<&message_repr>();
}

// ---- VeskSocketStream ----

struct Stream {
  std::shared_ptr<SocketQueue> queue;
};

struct StreamSpec {
  using State = Stream;
  static constexpr const char* kName = "VeskSocketStream";
  static constexpr const char* kDoc = "Async iterator over incoming socket messages.";
  static void define(py::Builder<StreamSpec>& c);
};

// The stream is its own async iterator.
PyObject* aiter(PyObject* self) { return Py_NewRef(self); }

// Returns the shared queue's awaitable for the next message, so messages the sink pushes arrive
// here and iteration ends once the queue is closed and drained.
PyObject* anext(PyObject* self) {
  return py::guarded("VeskSocketStream.__anext__", [&]() -> PyObject* {
    return py::Class<StreamSpec>::state(self).queue->next();
  });
}

void StreamSpec::define(py::Builder<StreamSpec>& c) {
  c.slot(Py_am_aiter, reinterpret_cast<void*>(&aiter));
  c.slot(Py_am_anext, reinterpret_cast<void*>(&anext));
}

}  // namespace

// The conversion the room's socket queue is built with.
PyObject* message_to_python(const Message& message, bool&) {
  return py::Class<MessageSpec>::wrap(message);
}

// `kind` 1 asks for an unreliable socket; any other value, such as 0 or 2, asks for a reliable
// one.
[[nodiscard]] std::expected<PyObject*, PyErr> create_socket(
    const std::shared_ptr<rc::room::Room>& room, rc::socket::PortCounter& ports,
    uint32_t remote_peer_id, int8_t kind, int32_t priority, int32_t label) {
  // Every call uses up a port, whether the socket then comes about or not.
  auto port = ports.take();
  if (!port) return std::unexpected(to_py_err(kNoPortsLeft));
  ruvo_common::api::PeerId peer(remote_peer_id);
  SocketHandle made = kind == 1 ? room->create_unreliable_socket(peer, *port, priority, label)
                                : room->create_reliable_socket(peer, *port, priority, label);
  // The room gives back no socket when it is not connected, and the port taken above stays used
  // up.
  if (!made) return std::unexpected(to_py_err(kNotConnected));
  return py::Class<SocketSpec>::wrap(Socket{std::move(made)});
}

// The stream holds its own reference to the queue, so it stays usable after the VeskRoom is gone.
PyObject* stream(const std::shared_ptr<SocketQueue>& queue) {
  return py::Class<StreamSpec>::wrap(Stream{queue});
}

PyTypeObject* socket_class() { return py::Class<SocketSpec>::type(); }
PyTypeObject* socket_info_class() { return py::Class<InfoSpec>::type(); }
PyTypeObject* socket_message_class() { return py::Class<MessageSpec>::type(); }
PyTypeObject* socket_stream_class() { return py::Class<StreamSpec>::type(); }

}  // namespace vesk_voice::socket
