/*
 * Exposes a room client to Python as VeskRoom, together with VeskConnectionStats snapshots and two
 * async-iterator stream classes over the room's receive queues. join() first binds an optional
 * cipher to a context over the event channel. It then creates the room with the cipher's RPC
 * filter (or none) and a sink that fills the channels, and only after that attaches the context to
 * the room. The wrapped Room keeps the client, the channels, the cipher and a port counter; its
 * methods forward to the client or read the channels. Closing it, leaving a with block or
 * releasing the object closes the client.
 */
#include "room.hpp"

#include <fmt/format.h>

#include <ruvo_client_lib/room/filter.hpp>
#include <ruvo_client_lib/room/relay_bound.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_common/api/ruvo/room/call.hpp>
#include <ruvo_common/fault.hpp>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/json/write.hpp>
#include <utility>
#include <vector>
#include <zef/crypto/error.hpp>
#include <zef/crypto/rpc_filter.hpp>

#include "cipher.hpp"
#include "enums.hpp"
#include "error.hpp"
#include "join_request.hpp"
#include "py/class.hpp"
#include "py/json.hpp"
#include "room_sink.hpp"
#include "socket.hpp"

namespace vesk_voice::room {
namespace {

namespace rc = ruvo_client_lib;
namespace json = ruvo_common::json;
using network::RoomChannels;

// Instance state of VeskRoom. The channels hold the receiving ends that the room's sink fills; the
// streams handed out keep their queues through shared_ptr, so they stay readable after the room
// object is gone.
struct Room {
  std::shared_ptr<rc::room::Room> room;
  RoomChannels channels;
  std::optional<cipher::RoomCipher> cipher;  // joined with a VeskCipher
  // The local ports of the sockets opened here; apart, so that the state stays movable.
  std::unique_ptr<ruvo_client_lib::socket::PortCounter> next_port =
      std::make_unique<ruvo_client_lib::socket::PortCounter>();

  Room(std::shared_ptr<rc::room::Room> r, RoomChannels c, std::optional<cipher::RoomCipher> e2e)
      : room(std::move(r)), channels(std::move(c)), cipher(std::move(e2e)) {}
  Room(Room&& other) noexcept = default;  // the moved-from cipher keeps no context
  Room& operator=(Room&&) = delete;
  // Releasing the object ends the room, as close() does; the cipher no longer reaches it.
  ~Room() {
    // A moved-from optional still holds a value, so the context itself is tested before detaching.
    if (cipher && cipher->context) cipher->context->detach();
    // A moved-from Room has a null client and closes nothing, so only the final owner ends the
    // room.
    if (room) room->close();
  }
};

// A copy of the transport's figures taken when the stats getter runs; each read builds a new one,
// and it never updates afterwards.
struct ConnectionStats {
  uint64_t udp_tx_datagrams = 0, udp_tx_bytes = 0, udp_rx_datagrams = 0, udp_rx_bytes = 0;
  uint64_t cwnd = 0, congestion_events = 0;
  float udp_tx_loss = 0, rtt = 0;
};

// The stream state: the room's datagram queue, shared with the room's channels and with every
// other stream made from the same room.
struct DatagramStream {
  std::shared_ptr<network::DatagramQueue> queue;
};
// The same shape for events: calling rpcs() twice gives two streams over one queue.
struct RpcStream {
  std::shared_ptr<network::EventQueue> queue;
};

// ---- VeskConnectionStats ----

struct StatsSpec {
  using State = ConnectionStats;
  static constexpr const char* kName = "VeskConnectionStats";
  static constexpr const char* kDoc = "Statistics for the underlying connection of a room.";
  static void define(py::Builder<StatsSpec>& c);
};

// Read-only attributes over the snapshot fields; rtt is in milliseconds and udp_tx_loss is a
// percentage.
void StatsSpec::define(py::Builder<StatsSpec>& c) {
  c.readonly<&ConnectionStats::udp_tx_datagrams>("udp_tx_datagrams",
                                                 "The amount of outgoing UDP datagrams observed");
  c.readonly<&ConnectionStats::udp_tx_bytes>(
      "udp_tx_bytes",
      "The total amount of bytes which have been transferred inside outgoing UDP datagrams");
  c.readonly<&ConnectionStats::udp_tx_loss>("udp_tx_loss",
                                            "The packet loss percentage of outgoing UDP datagrams");
  c.readonly<&ConnectionStats::udp_rx_datagrams>("udp_rx_datagrams",
                                                 "The amount of incoming UDP datagrams observed");
  c.readonly<&ConnectionStats::udp_rx_bytes>(
      "udp_rx_bytes",
      "The total amount of bytes which have been transferred inside incoming UDP datagrams");
  c.readonly<&ConnectionStats::cwnd>("cwnd", "Current congestion window of the connection");
  c.readonly<&ConnectionStats::congestion_events>("congestion_events",
                                                  "Congestion events on the connection");
  c.readonly<&ConnectionStats::rtt>(
      "rtt", "Current best estimate of the connection latency (round-trip-time) in milliseconds");
}

// ---- the streams ----

template <class Spec>
PyObject* aiter(PyObject* self) {
  // __aiter__ returns the stream itself with a new reference, so each stream is its own async
  // iterator.
  return Py_NewRef(self);
}

struct DatagramStreamSpec {
  using State = DatagramStream;
  static constexpr const char* kName = "VeskDatagramStream";
  // Named where a fault is reported; spelled out, so that no call builds the text.
  static constexpr const char* kAnext = "VeskDatagramStream.__anext__";
  static constexpr const char* kDoc = "Async iterator over incoming datagrams.";
  static void define(py::Builder<DatagramStreamSpec>& c);
};
struct RpcStreamSpec {
  using State = RpcStream;
  static constexpr const char* kName = "VeskRpcStream";
  static constexpr const char* kAnext = "VeskRpcStream.__anext__";
  static constexpr const char* kDoc =
      "Async iterator over incoming RPCs, each a dict with the event name as its only key.";
  static void define(py::Builder<RpcStreamSpec>& c);
};

template <class Spec>
PyObject* anext(PyObject* self) {
  // Reads the shared queue through the class state of self and returns what its next() gives.
  return py::guarded(Spec::kAnext,
                     [&]() -> PyObject* { return py::Class<Spec>::state(self).queue->next(); });
}

// Each stream class sets just the __aiter__ and __anext__ slots.
void DatagramStreamSpec::define(py::Builder<DatagramStreamSpec>& c) {
  c.slot(Py_am_aiter, reinterpret_cast<void*>(&aiter<DatagramStreamSpec>));
  c.slot(Py_am_anext, reinterpret_cast<void*>(&anext<DatagramStreamSpec>));
}
void RpcStreamSpec::define(py::Builder<RpcStreamSpec>& c) {
  c.slot(Py_am_aiter, reinterpret_cast<void*>(&aiter<RpcStreamSpec>));
  c.slot(Py_am_anext, reinterpret_cast<void*>(&anext<RpcStreamSpec>));
}

// ---- VeskRoom ----

struct RoomSpec {
  using State = Room;
  static constexpr const char* kName = "VeskRoom";
  static constexpr const char* kDoc =
      "VESK room for voice chat communication.\n"
      "\n"
      "Receive events using separate streams:\n"
      "\n"
      "    ```python\n"
      "    async for datagram in room.datagrams():\n"
      "        decoders[datagram.peer_id].push(datagram)\n"
      "\n"
      "    async for rpc in room.rpcs():\n"
      "        print(rpc)  # RPCs arrive as Python dicts, e.g. {\"PeerJoined\": {...}}\n"
      "    ```";
  static void define(py::Builder<RoomSpec>& c);
};

void close(const Room& r) { r.room->close(); }
void enter(const Room&) {}
// Closes the room whatever exception, if any, ended the with block.
void exit(const Room& r, PyObject*, PyObject*, PyObject*) { r.room->close(); }

uint32_t id(const Room& r) { return r.room->id(); }

// The client's room id, which comes from the join call or the server; None until it is known.
std::optional<std::string> name(const Room& r) { return r.room->room_id(); }

// Read from the join watch's latest value: only a completed join carries a customer, so a pending
// or failed join gives None.
std::optional<std::string> customer(const Room& r) {
  auto value = r.channels.join->value();
  if (value.kind != network::JoinResult::Kind::kJoined) return std::nullopt;
  return value.customer;
}

// Unwraps the client's peer-id type into its integer; None before the room has one.
std::optional<uint32_t> own_peer_id(const Room& r) {
  auto id = r.room->own_peer_id();
  if (!id) return std::nullopt;
  return id->value;
}

// Builds a fresh VeskConnectionStats from the session writer's figures, or gives None when the
// room has no session writer. Loss is lost packets over sent datagrams, in percent: for example, 3
// lost of 600 datagrams gives 0.5. With no datagrams sent it is 0 rather than a division by zero.
PyObject* stats(const Room& r) {
  auto cell = r.room->session_writer();
  auto writer = cell ? cell->get() : nullptr;
  if (!writer) Py_RETURN_NONE;
  auto s = writer->connection_stats();
  ConnectionStats out;
  out.udp_tx_datagrams = s.udp_tx_datagrams;
  out.udp_tx_bytes = s.udp_tx_bytes;
  out.udp_rx_datagrams = s.udp_rx_datagrams;
  out.udp_rx_bytes = s.udp_rx_bytes;
  out.cwnd = s.cwnd;
  out.congestion_events = s.congestion_events;
  // Packets sent are not counted by the transport; its UDP datagrams stand for them.
  out.udp_tx_loss = s.udp_tx_datagrams == 0 ? 0.0f
                                            : static_cast<float>(s.lost_packets) /
                                                  static_cast<float>(s.udp_tx_datagrams) * 100.0f;
  // The duration is converted to fractional milliseconds, e.g. 12500 microseconds gives 12.5, then
  // narrowed to float.
  out.rtt = static_cast<float>(std::chrono::duration<double, std::milli>(s.rtt).count());
  return py::Class<StatsSpec>::wrap(out);
}

// Returns the join watch's awaitable. It completes at once if the join has already settled or the
// watch is closed; otherwise it completes on the publication that settles it.
PyObject* joined(const Room& r) { return r.channels.join->wait(); }

// Each call wraps a new stream object over the same shared datagram queue.
PyObject* datagrams(const Room& r) {
  return py::Class<DatagramStreamSpec>::wrap(DatagramStream{r.channels.datagrams});
}
PyObject* rpcs(const Room& r) {
  return py::Class<RpcStreamSpec>::wrap(RpcStream{r.channels.events});
}
// Incoming socket messages come from their own channel, which the socket module wraps.
PyObject* sockets(const Room& r) { return socket::stream(r.channels.sockets); }

[[nodiscard]] std::expected<PyObject*, PyErr> create_socket(
    const Room& r, uint32_t remote_peer_id, std::optional<enums::MemberOf<enums::socket_type>> kind,
    std::optional<int32_t> priority, std::optional<int32_t> label) {
  // An absent kind is passed as 0, and absent priority and label as 0. The room's counter supplies
  // the local port, so every socket of this room draws from the same sequence.
  return socket::create_socket(r.room, *r.next_port, remote_peer_id, kind ? kind->value : 0,
                               priority.value_or(0), label.value_or(0));
}

// Through the room's media path, whose refusals (the cipher's among them) are raised. Bytes
// that carry no session prefix cannot go out: with a cipher that is the cipher's "invalid
// format", without one they are dropped, as the transport cannot frame them.
[[nodiscard]] std::expected<void, PyErr> send_datagram(const Room& r,
                                                       std::span<const uint8_t> data) {
  // The room client does the sending; only the kind of its refusal decides what reaches Python.
  auto sent = r.room->send_datagram(data);
  if (sent) return {};
  if (sent.error().kind() == rc::room::MediaErrorKind::Unframed) {
    if (!r.cipher) return {};
    return std::unexpected(
        to_py_err(error::crypto(zef::crypto::CryptoError::invalid_format().text())));
  }
  // Every other refusal is raised with the media error's own text.
  return std::unexpected(to_py_err(sent.error().text()));
}

[[nodiscard]] std::expected<void, py::Raised> send_rpc(const Room& r, PyObject* rpc) {
  json::Value value;
  // to_json has already set the Python error; py::Raised only passes that on.
  if (!py::to_json(rpc, value)) return std::unexpected(py::Raised{});
  // Serialised once: the same text is parsed as a Call and then sent, so what is checked is
  // exactly what goes out.
  std::string text = json::write(value);
  // The pool thread ends the session on a text that is not a Call (the room rejoins under a
  // new peer id and drops what was queued); a caller's mistake is reported here instead.
  auto call = ruvo_common::api::ruvo::room::Call::from_json(text);
  if (!call) {
    raise_py_err(call.error());
    return std::unexpected(py::Raised{});
  }
  // Every other member would pass over the event relaying it, and the caller would not know.
  if (auto fits = rc::room::check_relayed(*call, r.room->filter().rpc_overhead()); !fits) {
    raise_py_err(fits.error());
    return std::unexpected(py::Raised{});
  }
  // Reached only after both checks pass; the text is moved to the client.
  r.room->send_rpc(std::move(text));
  return {};
}

// {"SetChannelMasks":{"masks":[[peer,mask],...],"reset":reset}}; the room client keeps the
// masks for later connects.
[[nodiscard]] std::expected<void, py::Raised> set_channel_masks(const Room& r, PyObject* masks,
                                                                std::optional<bool> reset) {
  // Only a dict or dict subclass is taken. Any other object, a non-dict mapping included, raises
  // the not-an-instance error with a note naming 'masks'.
  if (!PyDict_Check(masks)) {
    py::raise_not_instance(masks, "PyDict");
    py::add_note("while processing 'masks'");
    return std::unexpected(py::Raised{});
  }
  // Its failure is already a raised Python error and is passed on as it stands.
  auto pairs = join_request::channel_masks(masks);
  if (!pairs) return std::unexpected(pairs.error());
  json::Object body;
  body.emplace_back("masks", std::move(*pairs));
  // A missing reset means true, matching the default shown in the signature.
  body.emplace_back("reset", json::Value(reset.value_or(true)));
  json::Object call;
  call.emplace_back("SetChannelMasks", json::Value(std::move(body)));
  // Unlike send_rpc, the call built here goes out with no relayed-size check.
  r.room->send_rpc(json::write(json::Value(std::move(call))));
  return {};
}

// The room's state for debugging; the token of the stored hello is redacted.
PyObject* dump(const Room& r) {
  // The stored hello is serialised to JSON first; if that fails, the error is raised as an invalid
  // RPC format and no dict is built.
  auto hello = r.room->stored_hello().to_json();
  if (!hello) return to_py_err(error::invalid_rpc_format(hello.error().text())).raise();
  // Only keys of the top-level object are looked at.
  if (hello->type() == json::Value::Type::Object) {
    for (auto& [key, value] : hello->as_object()) {
      if (key == "token") value = json::Value("<redacted>");
    }
  }
  auto join = r.channels.join->value();
  // The join watch's current value becomes "pending", "joined", or "failed: " followed by the
  // join's message.
  std::string join_text = join.kind == network::JoinResult::Kind::kPending ? "pending"
                          : join.kind == network::JoinResult::Kind::kJoined
                              ? "joined"
                              : "failed: " + join.message;
  // Keys go in ascending order, both here and in dropped_datagrams, so the resulting dict lists
  // them sorted.
  json::Object out;
  out.emplace_back("cipher", json::Value(r.cipher.has_value()));
  const auto dropped = r.room->dropped_datagrams();
  json::Object dropped_out;
  dropped_out.emplace_back("invalid", json::Value(dropped.invalid));
  dropped_out.emplace_back("unopenable", json::Value(dropped.unopenable));
  // The room's unread count plus the datagrams the channels dropped: 3 in the room and 2 in the
  // queues report 5.
  dropped_out.emplace_back("unread", json::Value(dropped.unread + r.channels.unread()));
  dropped_out.emplace_back("unsent", json::Value(dropped.unsent));
  out.emplace_back("dropped_datagrams", json::Value(std::move(dropped_out)));
  out.emplace_back("dropped_events", json::Value(r.room->oversized_events().count()));
  // An absent gateway, peer id or server address comes out as JSON null and so as None.
  out.emplace_back("gateway", r.room->gateway() ? json::Value(*r.room->gateway()) : json::Value());
  out.emplace_back("hello", std::move(*hello));
  out.emplace_back("id", json::Value(r.room->id()));
  out.emplace_back("is_closed", json::Value(r.room->is_closed()));
  out.emplace_back("join", json::Value(std::move(join_text)));
  auto own = r.room->own_peer_id();
  out.emplace_back("own_peer_id", own ? json::Value(own->value) : json::Value());
  auto server = r.room->server_address();
  out.emplace_back("server_address", server ? json::Value(*server) : json::Value());
  // Converted into a new Python dict; on failure from_json returns nullptr with the error set.
  return py::from_json(json::Value(std::move(out)));
}

}  // namespace

// Declares VeskRoom's methods and getters; the names and default texts given here form the
// signatures Python shows.
void RoomSpec::define(py::Builder<RoomSpec>& c) {
  c.method<&joined>("joined", {},
                    "Wait for the room to be joined.\n"
                    "\n"
                    "Example:\n"
                    "    ```python\n"
                    "    room = pool.join_room(gateway, token)\n"
                    "    own_peer_id, room_id, customer = await room.joined()\n"
                    "    ```\n"
                    "\n"
                    "Returns:\n"
                    "    Tuple of (own_peer_id, room_id, customer)\n"
                    "\n"
                    "Raises:\n"
                    "    VeskError: If the room is closed before it was joined");
  c.method<&send_datagram>(
      "send_datagram", {"data"},
      "Send a voice datagram to the room.\n"
      "\n"
      "Datagrams from an encoder created with peer_id 0 get the own peer ID stamped in here;\n"
      "a datagram claiming a different sender is rejected.\n"
      "\n"
      "Args:\n"
      "    data: The encoded datagram from VeskEncoder.pop()");
  c.method<&send_rpc>("send_rpc", {"rpc"},
                      "Send an RPC command to the room.\n"
                      "\n"
                      "Raises VeskError, and sends nothing, when `rpc` is not a room call or "
                      "when the\n"
                      "event relaying it to the other members would be larger than the "
                      "1048576 bytes\n"
                      "they read of one event.\n"
                      "\n"
                      "Args:\n"
                      "    rpc: The command as a dict, e.g. {\"SendMessage\": {\"message\": "
                      "{\"text\": \"hi\"}}}");
  // The default "True" is only signature text; set_channel_masks applies the true default itself
  // when reset is absent.
  c.method<&set_channel_masks>(
      "set_channel_masks", {"masks", {"reset", "True"}},
      "Tell the server which channels of which peers to receive.\n"
      "\n"
      "Args:\n"
      "    masks: Mapping of peer ID to channel bitmask; peer ID 0 sets the default for all "
      "peers\n"
      "    reset: Whether to drop masks not mentioned here (default: True)");
  c.method<&dump>("dump", {},
                  "Dump the room state for debugging.\n\n"
                  "The token inside the join parameters is redacted; everything else is "
                  "verbatim.\n"
                  "\"dropped_datagrams\" counts the datagrams the room dropped over its whole "
                  "life: received\n"
                  "ones as \"invalid\" (they do not parse), \"unopenable\" (they do not "
                  "decrypt) or \"unread\"\n"
                  "(the oldest, while more than 1250000 bytes waited for the room to take "
                  "them, or for\n"
                  "the program to read them from datagrams() or sockets()), and its own as "
                  "\"unsent\" (the\n"
                  "oldest, while more than 1048576 bytes waited to go out, or one that no "
                  "longer fitted a\n"
                  "packet). \"dropped_events\" counts the server events passed over as "
                  "larger than 1048576\n"
                  "bytes.");
  c.method<&datagrams>("datagrams", {}, "Get an async iterator for datagrams.");
  c.method<&rpcs>("rpcs", {},
                  "Get an async iterator for RPCs and status changes, delivered as dicts.");
  c.method<&sockets>(
      "sockets", {},
      "Get an async iterator for incoming socket messages, from sockets opened on either side.");
  // The default of kind is VeskSocketType.Reliable; the signature text shows "..." because
  // inspect.signature reads only literal defaults there.
  c.method<&create_socket>(
      "create_socket", {"remote_peer_id", {"kind", "..."}, {"priority", "0"}, {"label", "0"}},
      "Open a socket to a peer for arbitrary data.\n"
      "\n"
      "Sockets live on the room's connection: after a reconnect they are closed and have to be\n"
      "created again. The remote peer sees the socket once the first message arrives, as a\n"
      "VeskSocketMessage on its sockets() stream.\n"
      "\n"
      "Args:\n"
      "    remote_peer_id: The peer to talk to\n"
      "    kind: Reliable (ordered, retransmitted) or Unreliable (default: Reliable)\n"
      "    priority: Scheduling priority relative to other sockets (default: 0)\n"
      "    label: Application-defined tag visible to the remote peer (default: 0)");
  c.method<&close>("close", {}, "Close the room connection.");
  // __enter__ and __exit__ let VeskRoom be used in a with block, which closes the room on leaving.
  c.method<&enter>("__enter__", {}, nullptr);
  c.method<&exit>("__exit__", {"_exc_type", "_exc_val", "_exc_tb"}, nullptr);
  c.getter<&id>("id", "Get the room's unique reference ID.");
  c.getter<&name>("name",
                  "Get the room name, once known.\n\n"
                  "It comes from the join call when that names a room. Otherwise the server "
                  "fills it in when the token carries exactly one room.");
  c.getter<&customer>("customer", "Get the customer the room belongs to, once joined.");
  c.getter<&own_peer_id>("own_peer_id", "Get the own peer ID, once joined.");
  // Each read of stats builds a new snapshot object or gives None.
  c.getter<&stats>("stats", "Get current connection statistics for the room, if connected.");
}

// The room's cipher hook when it is joined with a VeskCipher.
using CipherHook = zef::crypto::CryptoRpcFilter<cipher::CipherRoomCallbacks>;

// The cipher hook's declared RPC overhead when a cipher is used, otherwise an empty overhead.
rc::room::FilterOverhead filter_overhead(bool with_cipher) {
  return with_cipher ? CipherHook::kRpcOverhead : rc::room::FilterOverhead{};
}

// Creates the room and returns the new VeskRoom, or raises when the cipher cannot be bound.
PyObject* join(const std::shared_ptr<rc::connection_pool::ConnectionPool>& pool,
               std::string gateway, ruvo_common::api::ruvo::room::HelloRoom hello,
               const std::shared_ptr<cipher::CipherInner>& with_cipher) {
  // The channels are created first so that both the cipher context and the room's sink can be
  // wired to them.
  RoomChannels channels = RoomChannels::create();
  std::optional<cipher::RoomCipher> room_cipher;
  if (with_cipher) {
    auto context = std::make_shared<cipher::CipherContext>(channels.events);
    // The cipher's mutex is held across bind; a failed bind raises its error before any room or
    // sink exists.
    std::lock_guard lock(with_cipher->mutex);
    auto state = with_cipher->bind(context);
    if (!state) return raise_py_err(state.error());
    room_cipher = cipher::RoomCipher{std::move(*state), std::move(context)};
  }
  // The cipher's own hook over the bound state; the binding only wires the two together.
  std::shared_ptr<rc::room::RpcFilter> filter =
      room_cipher
          ? std::shared_ptr<rc::room::RpcFilter>(std::make_shared<CipherHook>(room_cipher->state))
          : std::make_shared<rc::room::NoFilter>();
  // The sink feeds the same channels the Room keeps, so its streams see what the room receives.
  auto downstream =
      network::RoomSink::into_downstream(std::make_unique<network::RoomSink>(channels));
  auto room = rc::room::Room::create(pool, std::move(gateway), std::move(hello), std::move(filter),
                                     std::move(downstream));
  // The context is attached only now because it needs the room, and the room in turn needed the
  // filter built over the already bound state.
  if (room_cipher) room_cipher->context->attach(room);
  // The client, the channels and the cipher are moved into the instance state.
  return py::Class<RoomSpec>::wrap(
      Room(std::move(room), std::move(channels), std::move(room_cipher)));
}

PyTypeObject* room_class() { return py::Class<RoomSpec>::type(); }
PyTypeObject* connection_stats_class() { return py::Class<StatsSpec>::type(); }
PyTypeObject* datagram_stream_class() { return py::Class<DatagramStreamSpec>::type(); }
PyTypeObject* rpc_stream_class() { return py::Class<RpcStreamSpec>::type(); }

}  // namespace vesk_voice::room
