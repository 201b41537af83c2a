// RoomSink: the binding's end of a room's downstream callback, and VeskDatagram, the item of a
// room's datagram queue.
//
// The room client calls the sink on its pool thread for every status change, event text, voice
// datagram and peer-socket message. The sink never touches Python: it publishes the join result
// on the room's watch and pushes texts, datagrams and socket messages into the room's queues,
// which awaitables drain later on asyncio loops. When the room client releases the callback
// (with the last reference to the room), the queues and the watch close, so streams end once
// drained and a waiting joined() fails with "room has been closed".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ruvo_client_lib/downstream.hpp>
#include <ruvo_common/bytes.hpp>
#include <string>
#include <string_view>

#include "join_result.hpp"
#include "py/async_queue.hpp"
#include "py/ref.hpp"
#include "py/watch.hpp"
#include "socket.hpp"

namespace vesk_voice::network {

// One received voice datagram, as VeskDatagram holds it: the opened body the room client
// delivered (a shared slice, not a copy) and the session it came on. Python's `data` (the
// session prefix, then the body) is built on first access and kept.
struct Datagram {
  ruvo_common::Bytes body;
  uint64_t session_id = 0;
  uint64_t channel_mask = 0;
  uint32_t room_ref = 0;
  uint32_t peer_id = 0;
  uint32_t ssrc_id = 0;
  // `body` as the room client parsed it; its audio payload is a slice of `body`.
  ruvo_common::datagram::Datagram parsed;
  mutable py::PyRef data;  // set under the GIL only

  std::size_t size() const;  // of `data`
};

using JoinWatch = py::Watch<JoinResult>;
using DatagramQueue = py::AsyncQueue<Datagram>;
using EventQueue = py::AsyncQueue<std::string>;

// The receiving sides of one room, shared by the VeskRoom and its streams.
struct RoomChannels {
  std::shared_ptr<JoinWatch> join;
  std::shared_ptr<DatagramQueue> datagrams;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<socket::SocketQueue> sockets;

  // The datagrams and datagram socket messages dropped unread, the oldest, while more than
  // 1250000 bytes of them waited for the program.
  std::uint64_t unread() const;

  static RoomChannels create();
};

class RoomSink {
 public:
  explicit RoomSink(RoomChannels channels) : channels_(std::move(channels)) {}
  ~RoomSink();
  RoomSink(const RoomSink&) = delete;
  RoomSink& operator=(const RoomSink&) = delete;

  void handle(ruvo_client_lib::DownstreamMessage message);

  // The room's downstream callback; the sink lives as long as the callback.
  static ruvo_client_lib::Downstream into_downstream(std::unique_ptr<RoomSink> sink);

 private:
  RoomChannels channels_;
};

// The VeskDatagram class; borrowed, nullptr with an error.
PyTypeObject* datagram_class();
// The datagram a VeskDatagram holds; nullptr (no error set) when `obj` is something else.
const Datagram* received_datagram(PyObject* obj);
// A new VeskDatagram object (GIL held).
PyObject* datagram_to_python(const Datagram& datagram, bool& is_error);

}  // namespace vesk_voice::network
