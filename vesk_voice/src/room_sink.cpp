/*
 * Exposes a room's received voice datagrams to Python as VeskDatagram objects and fills the room's
 * channels from the room client's downstream messages. RoomChannels::create builds the join watch
 * and three queues; the datagram queue and the socket queue are capped by byte counts, the socket
 * queue's cap applying only to messages for which `unreliable` holds. RoomSink::handle sorts each
 * downstream message by its variant alternative: a status goes to the watch and the events, an RPC
 * goes to the watch when it carries a join and then to the events, and media and socket messages
 * go to their queues. The sink is shared by the downstream callback and closes every channel when
 * it is destroyed.
 */
#include "room_sink.hpp"

#include <fmt/format.h>

#include <cstring>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_client_lib/socket/socket.hpp>
#include <ruvo_common/datagram/framing.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/varint.hpp>
#include <utility>
#include <variant>

#include "event.hpp"
#include "py/class.hpp"

namespace vesk_voice::network {
namespace {

namespace rc = ruvo_client_lib;

struct DatagramSpec {
  using State = Datagram;
  static constexpr const char* kName = "VeskDatagram";
  static constexpr const char* kDoc =
      "A voice datagram received from a peer.\n"
      "\n"
      "Example:\n"
      "    ```python\n"
      "    async for datagram in room.datagrams():\n"
      "        decoders[datagram.peer_id].push(datagram)\n"
      "    ```";
  static void define(py::Builder<DatagramSpec>& c);
};

// The bytes are made once, on first access: the prefix of the session the datagram came on,
// then its body.
PyObject* data_of(const Datagram& d) {
  // Built only while no bytes object is cached; later calls hand out a new reference to the same
  // object.
  if (!d.data) {
    py::PyRef bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(d.size())));
    if (!bytes) return nullptr;
    // Written in place: the prefix, then the body where the prefix ends. size() counts the
    // prefix's shortest form, which is what is written, so it always fits.
    std::span<uint8_t> out(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes.get())), d.size());
    // write_session_prefix narrows `out` to the part after the prefix, which is where the memcpy
    // below writes the body.
    [[maybe_unused]] bool fits = ruvo_common::datagram::write_session_prefix(
        ruvo_common::VarInt::from_checked(d.session_id), out);
    // An empty body leaves the bytes as the prefix alone.
    if (!d.body.empty()) std::memcpy(out.data(), d.body.data(), d.body.size());
    d.data = std::move(bytes);
  }
  return Py_NewRef(d.data.get());
}
uint64_t channel_mask_of(const Datagram& d) { return d.channel_mask; }
uint32_t room_ref_of(const Datagram& d) { return d.room_ref; }
uint32_t peer_id_of(const Datagram& d) { return d.peer_id; }
uint32_t ssrc_id_of(const Datagram& d) { return d.ssrc_id; }

// `len` is size(), the length `data` has: a session id whose varint takes 1 byte plus a 100-byte
// body gives len=101.
std::string repr(const Datagram& d) {
  return fmt::format("VeskDatagram(peer_id={}, ssrc_id={}, channel_mask={:#x}, len={})", d.peer_id,
                     d.ssrc_id, d.channel_mask, d.size());
}

}  // namespace

// The varint length of session_id plus the body, which is exactly what data_of allocates and
// fills.
std::size_t Datagram::size() const {
  return ruvo_common::VarInt::size_of(session_id) + body.size();
}

void DatagramSpec::define(py::Builder<DatagramSpec>& c) {
  c.getter<&data_of>("data", "Get the raw datagram data as bytes.");
  c.getter<&channel_mask_of>("channel_mask",
                             "Bitmask of the channels the datagram was transmitted on");
  c.getter<&room_ref_of>("room_ref", "The room reference ID");
  c.getter<&peer_id_of>("peer_id", "The peer ID of the sender");
  c.getter<&ssrc_id_of>(
      "ssrc_id",
      "Identifier of the media source, distinguishing successive streams of the same peer");
  c.repr<&repr>();
}

PyTypeObject* datagram_class() { return py::Class<DatagramSpec>::type(); }

// PyObject_TypeCheck also accepts subclasses; the pointer is into the object's state, so it stays
// valid only while `obj` lives.
const Datagram* received_datagram(PyObject* obj) {
  if (!PyObject_TypeCheck(obj, datagram_class())) return nullptr;
  return &py::Class<DatagramSpec>::state(obj);
}

// The conversion the datagram queue is built with in RoomChannels::create.
PyObject* datagram_to_python(const Datagram& datagram, bool&) {
  return py::Class<DatagramSpec>::wrap(datagram);
}

namespace {

// What waits for Python of the datagrams a room received, as much as its session keeps of
// those the room has not taken yet; beyond it the oldest go, counted as unread. Events and
// reliable socket messages are all kept: a program reads them.
constexpr std::size_t kMaxWaitingDatagramBytes =
    ruvo_common::quic::TransportConfig{}.datagram_receive_buffer;

// Counts the prefix as well as the body, the same size as `data`.
std::size_t datagram_bytes(const Datagram& d) { return d.size(); }
std::size_t message_bytes(const socket::Message& m) { return m.data.size(); }
bool unreliable(const socket::Message& m) {
  return m.socket->kind() == ruvo_client_lib::socket::SocketType::Unreliable;
}

}  // namespace

// Fields in declaration order: join, datagrams, events, sockets; the watch starts from an empty
// JoinResult.
RoomChannels RoomChannels::create() {
  return RoomChannels{
      std::make_shared<JoinWatch>(JoinResult{}, &settled, &to_python),
      std::make_shared<DatagramQueue>(
          &datagram_to_python,
          py::QueueBound<Datagram>{kMaxWaitingDatagramBytes, nullptr, &datagram_bytes}),
      std::make_shared<EventQueue>(&room::event_to_python),
      std::make_shared<socket::SocketQueue>(
          &socket::message_to_python,
          py::QueueBound<socket::Message>{kMaxWaitingDatagramBytes, &unreliable, &message_bytes}),
  };
}

// Only the two byte-capped queues are summed, since the event queue is built without a cap.
std::uint64_t RoomChannels::unread() const { return datagrams->dropped() + sockets->dropped(); }

// Runs when the last copy of the downstream callback goes, because the lambda in into_downstream
// holds the sink's only owner.
RoomSink::~RoomSink() {
  channels_.join->close();
  channels_.datagrams->close();
  channels_.events->close();
  channels_.sockets->close();
}

void RoomSink::handle(rc::DownstreamMessage message) {
  std::visit(
      [this](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, rc::DownstreamMessage::Status>) {
          // on_status may yield no next join state; the watch is published only when it does,
          // while the event text is pushed in every case.
          if (auto next = on_status(m.status, m.reason)) channels_.join->publish(std::move(*next));
          channels_.events->push(status_changed_text(m.status, m.reason));
        } else if constexpr (std::is_same_v<M, rc::DownstreamMessage::Rpc>) {
          // The watch first, so a program reading "Joined" finds joined() resolved.
          if (m.joined) {
            channels_.join->publish(
                JoinResult::joined(m.joined->room_id, m.joined->customer, m.joined->own_peer_id));
          }
          channels_.events->push(std::move(m.text));
        } else if constexpr (std::is_same_v<M, rc::DownstreamMessage::Media>) {
          // Media without a room gets room_ref 0.
          uint32_t room_ref = m.room ? m.room->id() : 0;
          // Aggregate order: body, session_id, channel_mask, room_ref, peer_id, then stream_id as
          // ssrc_id, the parsed form, and an empty `data` cache.
          channels_.datagrams->push(Datagram{std::move(m.datagram),
                                             m.session_id,
                                             m.channel_mask,
                                             room_ref,
                                             m.peer_id,
                                             m.stream_id,
                                             std::move(m.parsed),
                                             {}});
        } else if constexpr (std::is_same_v<M, rc::DownstreamMessage::Socket>) {
          channels_.sockets->push(socket::Message{std::move(m.socket), std::move(m.data)});
        }
      },
      message.value);
}

rc::Downstream RoomSink::into_downstream(std::unique_ptr<RoomSink> sink) {
  // Moved into a shared_ptr so the callback can be copied; every copy keeps the one sink alive.
  std::shared_ptr<RoomSink> shared = std::move(sink);
  return rc::Downstream(
      [shared](rc::DownstreamMessage message) { shared->handle(std::move(message)); });
}

}  // namespace vesk_voice::network
