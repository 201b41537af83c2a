// A room session: one WebTransport session on one QUIC connection of its own, carrying one
// room. SessionWriter is shared by everything that sends (calls on the room stream, voice
// datagrams, peer sockets); SessionReader is the stream of what arrives (room-stream values,
// datagrams, server-opened unidirectional streams), owned by the room's worker.
//
// Everything here runs on the pool's thread, except the connection's datagram and statistics
// calls, which are safe from any thread.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ruvo_client_lib/detail/async_mutex.hpp>
#include <ruvo_client_lib/ids.hpp>
#include <ruvo_common/api/ruvo/room/call.hpp>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/room_stream/codec.hpp>
#include <ruvo_common/session/incoming_uni.hpp>
#include <ruvo_common/uri.hpp>
#include <ruvo_common/varint.hpp>
#include <ruvo_common/wakeup.hpp>
#include <string>
#include <variant>

namespace ruvo_client_lib::connection_pool {

// Where to connect: the token's customer id and the server's URI.
struct ConnectionKey {
  std::string customer_id;
  ruvo_common::uri::Uri server;
};

// Opens the outgoing unidirectional streams of a session (reliable peer sockets).
class UniStreamPool {
 public:
  UniStreamPool(ruvo_common::quic::Connection connection, ruvo_common::VarInt session_id)
      : connection_(std::move(connection)), session_id_(session_id) {}

  // A new stream with its WebTransport header (0x54, the session id) sent, or none.
  asio::awaitable<std::optional<ruvo_common::quic::SendStream>> get() const;

 private:
  ruvo_common::quic::Connection connection_;
  ruvo_common::VarInt session_id_;
};

class SessionWriter {
 public:
  SessionWriter(ids::ConnectionId connection_id, ruvo_common::uri::Uri server,
                ruvo_common::quic::Connection connection, ruvo_common::VarInt session_id,
                ruvo_common::quic::SendStream room_stream, asio::any_io_executor executor);

  // Writes the call as one MessagePack value on the room stream, after the calls of earlier
  // senders (arrival order).
  [[nodiscard]] asio::awaitable<std::expected<void, ruvo_common::room_stream::EncodeError>>
  send_rpc(ruvo_common::api::ruvo::room::Call call);

  // Any thread: one unreliable datagram on the session's connection.
  [[nodiscard]] std::expected<void, ruvo_common::quic::SendDatagramError> send_datagram(
      ruvo_common::Bytes datagram) {
    return connection_.send_datagram(std::move(datagram));
  }
  // Any thread.
  ruvo_common::quic::ConnectionStats connection_stats() const { return connection_.stats(); }
  // The session is over: its datagrams waiting to go out are dropped (counted in
  // connection_stats().datagrams_unsent) and later ones refused.
  void stop_datagrams() { connection_.stop_datagrams(); }

  const ruvo_common::uri::Uri& server() const { return server_; }
  ids::ConnectionId connection_id() const { return connection_id_; }
  ruvo_common::VarInt session_id() const { return session_id_; }
  const UniStreamPool& uni_streams() const { return uni_streams_; }
  const ruvo_common::quic::Connection& connection() const { return connection_; }

 private:
  ids::ConnectionId connection_id_;
  ruvo_common::uri::Uri server_;
  ruvo_common::quic::Connection connection_;
  UniStreamPool uni_streams_;
  ruvo_common::VarInt session_id_;
  detail::AsyncMutex mutex_;
  ruvo_common::quic::SendStream room_stream_;
  std::vector<std::uint8_t> buffer_;
};

struct WebTransportEvent {
  struct UniStream {
    ruvo_common::session::IncomingUniStream stream;
  };
  struct Rpc {
    ruvo_common::Bytes frame;  // one complete MessagePack value
  };
  // A room-stream value larger than the reader holds, passed over: its first bytes.
  struct OversizedRpc {
    ruvo_common::Bytes head;
  };
  struct Datagram {
    ruvo_common::Bytes bytes;  // as received, session-id prefix included
  };
  std::variant<UniStream, Rpc, Datagram, OversizedRpc> value;
};

// The incoming side of a session. Three sources are read ahead: the room stream and the
// server's unidirectional streams one item each at most, the datagrams up to the bytes of the
// transport's receive buffer (the oldest dropped beyond, and counted). Each request for the next
// item starts at a source chosen at random and takes the first one ready, so a steady datagram
// flow and the room stream are served alike. The reader ends once, when any source ends (the
// room stream ends or its framing fails, the connection fails, a stream of another session
// arrives); its sources are released then. The room stream holds at most
// room_stream::kMaxValueBytes of one value: a larger one is passed over (the server relays
// what members send, so one member's value must not end every other member's session) and
// handed on as OversizedRpc with its head.
// The connection carries this one session: when the reader goes (its owner is done with the
// session, or never served it), the connection is closed once what was written on it has
// arrived, so that the transport's keep-alive holds open no connection without a room.
class SessionReader {
 public:
  // `pending` holds bytes already read from the room stream after the server's answer. Once
  // `pool_closing` is set, the pool closes the connection itself (its "bye", once what every
  // room wrote has arrived), and the reader leaves it open when it goes.
  SessionReader(asio::any_io_executor executor, ruvo_common::quic::Connection connection,
                ruvo_common::VarInt session_id, ruvo_common::quic::RecvStream room_stream,
                ruvo_common::room_stream::FramedValueReader pending,
                std::shared_ptr<const std::atomic<bool>> pool_closing = nullptr);
  SessionReader(SessionReader&&) = default;
  SessionReader& operator=(SessionReader&&) = default;
  ~SessionReader();

  struct Pending {};
  struct Ended {};
  // Whether the pool that opened the session is ending.
  bool pool_ending() const {
    return pool_closing_ && pool_closing_->load(std::memory_order_acquire);
  }
  // Pool thread: an item, Pending (nothing ready: wait()), or Ended (for good).
  std::variant<WebTransportEvent, Pending, Ended> try_next();
  // Returns when try_next may have something new.
  asio::awaitable<void> wait();
  // Pool thread: `wakeup` is notified too whenever try_next may have something new (at once
  // for what is already there), so that an owner that also waits elsewhere waits once. Dropped
  // when the reader stops.
  void also_notify(std::shared_ptr<ruvo_common::Wakeup> wakeup);
  // Pool thread: `sink` hears how many received datagrams were dropped, oldest first, unread
  // whenever the queued ones pass the bytes the reader holds (those dropped before it was set
  // at once). Dropped when the reader stops.
  void count_dropped(std::function<void(std::uint64_t)> sink);
  // The next item, or none once the reader has ended.
  asio::awaitable<std::optional<WebTransportEvent>> next();
  // Once ended: the failure of the room stream's values when that ended the reader (no value
  // boundary, or the stream ending inside a value), none for any other end.
  const std::optional<ruvo_common::room_stream::DecodeError>& room_stream_failure() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  ruvo_common::quic::Connection connection_;
  std::shared_ptr<const std::atomic<bool>> pool_closing_;
};

}  // namespace ruvo_client_lib::connection_pool
