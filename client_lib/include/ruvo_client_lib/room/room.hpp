// Room: the shared handle of one room. The binding creates it and keeps it for the life of
// its room object; the room's own task (the runner with its worker loop) runs on the
// connection pool's thread and works on the same state: the stored join hello (kept for
// reconnects), the backoff, the own peer id, the current session's writer and sockets, and the
// command queue to the room's task.
//
// Every operation is cheap and never waits for the network. send_datagram sends on the calling
// thread straight onto the session's QUIC connection, through the room's media path.
//
// Locks: the hello lock, the session lock and the backoff mutex; never two at once. The cipher
// hook may run under the hello lock (hello lock, then the hook's), so nothing reached from the
// hook takes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/connection_pool/session.hpp>
#include <ruvo_client_lib/downstream.hpp>
#include <ruvo_client_lib/room/backoff.hpp>
#include <ruvo_client_lib/room/commands.hpp>
#include <ruvo_client_lib/room/dropped.hpp>
#include <ruvo_client_lib/room/error.hpp>
#include <ruvo_client_lib/room/filter.hpp>
#include <ruvo_client_lib/room/media.hpp>
#include <ruvo_client_lib/room/oversized.hpp>
#include <ruvo_common/api/ruvo/room/hello.hpp>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/ids.hpp>
#include <ruvo_common/socket_address.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace ruvo_client_lib::connect {
class ConnectManager;
}  // namespace ruvo_client_lib::connect
namespace ruvo_client_lib::socket::detail {
struct WriterQueue;
}  // namespace ruvo_client_lib::socket::detail

namespace ruvo_client_lib::room {

enum class SocketType : std::uint8_t { Reliable, Unreliable };

struct SocketKey {
  SocketType type;
  ruvo_common::api::SocketAddress address;
  friend bool operator==(const SocketKey&, const SocketKey&) = default;
};

struct SocketKeyHash {
  std::size_t operator()(const SocketKey& key) const noexcept {
    return std::hash<std::uint64_t>{}(key.address.value * 2 + static_cast<std::uint64_t>(key.type));
  }
};

// The writer of one session, set once when the session has joined. Sockets keep the cell
// they were created with; comparing it with the room's current cell tells whether their
// session is still the current one.
class WriterCell {
 public:
  std::shared_ptr<connection_pool::SessionWriter> get() const {
    std::lock_guard lock(mutex_);
    return writer_;
  }
  // False (and nothing changed) when the cell is already filled. Runs the waiters' callbacks
  // once filled, outside the cell's lock.
  bool set(std::shared_ptr<connection_pool::SessionWriter> writer);
  // Calls `filled` once the cell is filled: at once (on this thread) when it already is,
  // otherwise from set(). Callbacks must be quick and must not call back into the cell.
  void on_filled(std::function<void()> filled);
  // Any thread. The message queue of a reliable socket writing on this session, so that the
  // room's end lets it finish what it was given before the room leaves.
  void add_socket_writer(const std::shared_ptr<socket::detail::WriterQueue>& queue);
  std::vector<std::shared_ptr<socket::detail::WriterQueue>> socket_writers() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<connection_pool::SessionWriter> writer_;
  std::vector<std::function<void()>> waiters_;
  std::vector<std::weak_ptr<socket::detail::WriterQueue>> socket_writers_;
};

// The state of the current session.
struct Session {
  std::shared_ptr<WriterCell> writer = std::make_shared<WriterCell>();
  std::unordered_map<SocketKey, std::shared_ptr<socket::Socket>, SocketKeyHash> sockets;
};

// The stored hello under the hello lock.
class HelloLock {
 public:
  HelloLock(std::mutex& m, ruvo_common::api::ruvo::room::HelloRoom& hello)
      : lock_(m), hello_(&hello) {}
  ruvo_common::api::ruvo::room::HelloRoom& operator*() const { return *hello_; }
  ruvo_common::api::ruvo::room::HelloRoom* operator->() const { return hello_; }

 private:
  std::unique_lock<std::mutex> lock_;
  ruvo_common::api::ruvo::room::HelloRoom* hello_;
};

class Room : public std::enable_shared_from_this<Room> {
 public:
  // Creates the room and starts its task on the pool's runtime. `gateway` is the gateway URL
  // (http or https) when the application gave one.
  static std::shared_ptr<Room> create(const std::shared_ptr<connection_pool::ConnectionPool>& pool,
                                      std::optional<std::string> gateway,
                                      ruvo_common::api::ruvo::room::HelloRoom hello,
                                      std::shared_ptr<RpcFilter> filter,
                                      std::optional<Downstream> downstream);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // None while the server has not named it.
  std::optional<ruvo_common::api::PeerId> own_peer_id() const;
  // The datagram as the application wrote it (a session prefix first, whichever id it names):
  // through the media path (stamped, its positions made the room's own, sealed, framed with
  // the current session's id) and sent as one QUIC datagram, or dropped (counted as unsent)
  // without a session or when the connection refuses it. Fails when the media path refuses it,
  // with or without a session. Any thread.
  [[nodiscard]] std::expected<void, MediaError> send_datagram(
      std::span<const std::uint8_t> datagram);
  // The current session's server URI; none before a session has joined.
  std::optional<std::string> server_address() const;
  // Commands to the room's task; dropped once it has ended.
  void resend_user_data();
  void close();
  void send_rpc(std::string text);
  // True once the room's task has ended.
  bool is_closed() const;

  // A copy of the stored join hello (its room id, token, positions, masks, user data).
  ruvo_common::api::ruvo::room::HelloRoom stored_hello() const;
  // The room's name as the server gave it; none before it has.
  std::optional<std::string> room_id() const;
  std::shared_ptr<WriterCell> session_writer() const;
  // Lets go of the current session (its connection and sockets) in place of an empty one, and
  // keeps its connection's drop counts; the owner calls it when the connection pool's thread is
  // about to end before the room does.
  void session_reset();
  // A socket to `remote` on local `port` (at most SocketAddress::kMaxPort), registered in the
  // current session's socket map. Null for a port out of range and, for a reliable socket,
  // when the connection pool is gone. Any thread.
  std::shared_ptr<socket::Socket> create_reliable_socket(ruvo_common::api::PeerId remote,
                                                         std::uint32_t port, std::int32_t priority,
                                                         std::int32_t label);
  std::shared_ptr<socket::Socket> create_unreliable_socket(ruvo_common::api::PeerId remote,
                                                           std::uint32_t port,
                                                           std::int32_t priority,
                                                           std::int32_t label);

  const std::optional<Downstream>& downstream() const { return downstream_; }
  // The cipher hook the room was created with.
  const RpcFilter& filter() const { return media_.cipher(); }
  std::weak_ptr<connection_pool::ConnectionPool> pool() const { return pool_; }
  const std::optional<std::string>& gateway() const { return gateway_; }
  std::uint32_t id() const { return id_; }
  // The datagrams this room dropped, over all its sessions: received ones it did not deliver,
  // and its own that its connections dropped before they went out. Any thread.
  DroppedDatagrams::Counts dropped_datagrams() const;
  // The server events this room passed over as too large (over all its sessions).
  const OversizedEvents& oversized_events() const { return oversized_events_; }

 private:
  // The room's task and the datagram receive path work on the state below.
  friend class Runner;
  friend class Worker;
  friend class RoomFilter;
  friend class MediaPath;
  friend class connect::ConnectManager;
  friend std::optional<RoomError> receive_datagram(const std::shared_ptr<Room>& room,
                                                   ruvo_common::Bytes datagram);
  friend void receive_socket_datagram(const std::shared_ptr<Room>& room,
                                      const ruvo_common::datagram::SocketHeader& header,
                                      ruvo_common::Bytes payload);
  friend struct TestPeer;  // tests: the stored hello and the downstream deliveries

  HelloLock hello() { return HelloLock(hello_mutex_, hello_); }
  // Under the session lock.
  template <class F>
  auto with_session(F&& f) {
    std::lock_guard lock(session_mutex_);
    return f(session_);
  }
  // Inserts a socket this side opened (or answers) under the key its peer's traffic arrives at.
  void insert_outgoing_socket(SocketType type, ruvo_common::api::SocketAddress address,
                              std::shared_ptr<socket::Socket> socket);
  // The socket registered under `key` in the current session, or null.
  std::shared_ptr<socket::Socket> find_socket(const SocketKey& key);
  // Registers a socket the peer opened, unless one appeared under the key meanwhile (that one
  // wins); returns the socket in the map.
  std::shared_ptr<socket::Socket> register_inbound(const SocketKey& key,
                                                   std::shared_ptr<socket::Socket> made);
  // The delay before the next connect attempt (the real clock and jitter).
  std::chrono::steady_clock::duration next_backoff_delay();
  MediaPath& media() { return media_; }
  // A status change to the cipher hook (the room was left), then downstream; an event past
  // the room filter (which already told the hook what it needs) downstream (pool thread).
  void deliver_status(downstream::RoomStatus status, std::string reason);
  void deliver_event(downstream::Event event);
  void set_own_peer_id(std::uint32_t id) { own_peer_id_.store(id, std::memory_order_relaxed); }

  Room(const std::shared_ptr<connection_pool::ConnectionPool>& pool,
       std::optional<std::string> gateway, ruvo_common::api::ruvo::room::HelloRoom hello,
       std::optional<Downstream> downstream, std::shared_ptr<CommandQueue> commands,
       std::shared_ptr<RpcFilter> cipher);

  std::weak_ptr<connection_pool::ConnectionPool> pool_;
  std::optional<std::string> gateway_;
  std::shared_ptr<CommandQueue> commands_;
  mutable std::mutex session_mutex_;
  Session session_;
  mutable std::mutex hello_mutex_;
  ruvo_common::api::ruvo::room::HelloRoom hello_;
  std::optional<Downstream> downstream_;
  mutable std::mutex backoff_mutex_;
  TieredBackoff backoff_;
  std::uint32_t id_;
  std::atomic<std::uint32_t> own_peer_id_{0};
  MediaPath media_;
  OversizedEvents oversized_events_;
};

// Sorted by channel (stable), one position per channel: of several for one channel the last
// given survives, in the place of the first.
void normalize_positions(std::vector<ruvo_common::position::Position>& positions);

// Applies the positions a datagram carries to the sorted own positions: a position at the
// origin removes its channel's entry, any other replaces or inserts it.
void apply_positions(std::vector<ruvo_common::position::Position>& own,
                     std::span<const ruvo_common::position::Position> carried);

}  // namespace ruvo_client_lib::room
