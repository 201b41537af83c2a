// ConnectionPool: the root object of the room client. It owns the single-threaded runtime on
// which every room, session and socket task of the pool runs, the thread that drives it
// (named "vesk connection"; Linux thread names hold 15 characters), and the table of the QUIC
// connections it has opened, so that shutdown can close them.
//
//   auto pool = ConnectionPool::create();        // starts the thread
//   ... Room::create(*pool, ...) ...
//   (*pool)->shutdown();                          // ends the rooms, closes every connection
//                                                 // ("bye") once what they wrote has
//                                                 // arrived, stops the thread, waits for it
//
// The end waits for the servers while they answer (AnswerWatch), so that a call or socket
// message written just before still arrives; a server that has gone does not hold it up.
//
// A pool built on an injected executor runs its tasks there and has no thread; shutdown then
// only closes the table, at once.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ruvo_client_lib/connection_pool/answer_watch.hpp>
#include <ruvo_client_lib/connection_pool/error.hpp>
#include <ruvo_client_lib/connection_pool/session.hpp>
#include <ruvo_client_lib/detail/runtime.hpp>
#include <ruvo_client_lib/ids.hpp>
#include <ruvo_common/api/ruvo/room/hello.hpp>
#include <ruvo_common/io_error.hpp>
#include <ruvo_common/quic/connect.hpp>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace ruvo_client_lib::room {
class CommandQueue;
}

namespace ruvo_client_lib::connection_pool {

// The version of this library, sent in the session request and the gateway's user agent.
inline constexpr std::string_view kClientVersion = "2.1.0";
// The name of the pool's thread.
inline constexpr std::string_view kThreadName = "vesk connection";

// An entry of the pool's table.
struct Connection {
  struct Connecting {
    std::function<void()> abort;  // aborts the opening task (posted to the pool's thread)
  };
  struct Connected {
    ruvo_common::quic::Connection connection;
  };
  std::variant<Connecting, Connected> value;
};

struct OpenSession {
  SessionReader reader;
  std::shared_ptr<SessionWriter> writer;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Starts the pool's thread with its runtime. An I/O error when the thread cannot start.
  [[nodiscard]] static std::expected<std::shared_ptr<ConnectionPool>, ruvo_common::IoError>
  create();
  // Runs the pool's tasks on `executor` (no thread of its own).
  static std::shared_ptr<ConnectionPool> create(asio::any_io_executor executor);

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Without shutdown: the same end as shutdown's, without waiting for it (see
  // wait_for_released).
  ~ConnectionPool();

  // Ends the pool: aborts the openings in progress; every room still open writes what it was
  // asked to before, ends its session and ends closed with "connection pool is closed"; then
  // every established connection closes with code 0 and reason "bye" once what was written on
  // it is acknowledged. Waits for that while the servers answer (AnswerWatch), closes what is
  // still open, stops the thread and waits until it has finished (at once the second time).
  // Not on the pool's own thread.
  void shutdown();
  bool is_closed() const;
  // Any thread. The command queue of a room (Room::create), which the pool's end closes behind
  // what was queued before; the end waits for the room's task to finish.
  void add_room(const std::shared_ptr<room::CommandQueue>& commands);
  // Waits until the thread of every pool released without shutdown has finished its end, at
  // most until `deadline`: the process's exit calls it, so that what their rooms wrote still
  // goes out.
  static void wait_for_released(std::chrono::steady_clock::time_point deadline);

  // Pool thread. Opens a new QUIC connection and WebTransport session to `key.server`, opens
  // the room stream, sends the hello as it is given and reads the server's answer. The
  // awaitable holds the pool weakly and may outlive it: once the pool is gone it fails as
  // closed.
  [[nodiscard]] asio::awaitable<std::expected<OpenSession, ConnectionPoolError>> open_session(
      ConnectionKey key, ruvo_common::api::ruvo::room::HelloRoom hello,
      std::optional<ruvo_common::quic::connect::ConnectOptions> options);

  const asio::any_io_executor& executor() const { return runtime_->executor; }
  std::weak_ptr<detail::Runtime> runtime() const { return runtime_; }
  std::uint32_t id() const { return id_; }

  // Diagnostics: the number of table entries of each kind (nullopt once closed).
  struct TableCounts {
    std::size_t connecting = 0;
    std::size_t connected = 0;
  };
  std::optional<TableCounts> table_counts() const;

 private:
  struct Finished {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  struct RuntimeThread {
    std::shared_ptr<Finished> finished;
    std::mutex stop_mutex;
    std::function<void()> stop;  // taken by the end that stops the thread
    std::thread::id id;
  };

  explicit ConnectionPool(std::shared_ptr<detail::Runtime> runtime);

  // Starts the end (once): closes the table and has the pool's thread end the rooms and the
  // connections, then stop. False when it had started before.
  bool begin_end();
  // Takes the table: the established connections, the openings aborted.
  std::vector<ruvo_common::quic::Connection> take_table();
  // The threads of pools released without shutdown, until they have finished their end.
  struct Released;
  static Released& released();
  static void keep_released(std::shared_ptr<Finished> finished);

  // The body of open_session. A coroutine starts at its first co_await, not where it is
  // made, so it gets the pool as a weak reference taken by its caller, never `this`.
  [[nodiscard]] static asio::awaitable<std::expected<OpenSession, ConnectionPoolError>>
  open_session_on(std::weak_ptr<ConnectionPool> weak_pool, ConnectionKey key,
                  ruvo_common::api::ruvo::room::HelloRoom hello,
                  std::optional<ruvo_common::quic::connect::ConnectOptions> options);

  // Table maintenance of open_session; false when the pool is closed.
  bool insert_connecting(ids::ConnectionId id, std::function<void()> abort);
  bool set_connected(ids::ConnectionId id, const ruvo_common::quic::Connection& connection);
  void remove(ids::ConnectionId id);

  std::uint32_t id_;
  std::shared_ptr<detail::Runtime> runtime_;
  std::unique_ptr<RuntimeThread> thread_;
  mutable std::mutex table_mutex_;
  std::optional<std::unordered_map<ids::ConnectionId, Connection>> table_;
  // Under table_mutex_, until the end takes them.
  std::vector<std::weak_ptr<room::CommandQueue>> rooms_;
  // Set when the end starts: sessions that end from then on leave their connection's close to
  // the end.
  std::shared_ptr<std::atomic<bool>> ending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ruvo_client_lib::connection_pool
