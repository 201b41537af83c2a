// One client connection of the loopback server: what it sent (the record), and the handler
// that speaks the protocol on top of QUIC (raw echo here; HTTP/3 and the room come later).
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/quic/server.hpp>
#include <ruvo_common/token/access_key.hpp>
#include <string>
#include <vector>

#include "line_output.hpp"

namespace vesk_test_server {

using nlohmann::json;
namespace quic = ruvo_common::quic;
using ruvo_common::Bytes;

class Session;
class ServerContext;

// The protocol handler of one connection. The session accepts the streams and datagrams
// and hands each to the handler; every stream handler runs as its own coroutine.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // Once, right after the handshake; may run as long as the connection lives.
  virtual asio::awaitable<void> on_connected(Session&) { co_return; }
  virtual asio::awaitable<void> on_uni_stream(Session& session, quic::RecvStream stream) = 0;
  virtual asio::awaitable<void> on_bidi_stream(Session& session, quic::BidiStream stream) = 0;
  virtual void on_datagram(Session& session, Bytes datagram) = 0;
  // Once, when the connection has ended (before the "closed" event).
  virtual void on_closed(Session&) {}
  // A control command this handler knows (with "conn" naming this session): the reply's
  // fields, or nullopt for "unknown command". May await.
  virtual asio::awaitable<std::optional<json>> on_control(Session&, const json&) {
    co_return std::nullopt;
  }
};

// Server-wide state of a mode, made once at startup; it takes the mode's server-wide
// commands (those without a connection, e.g. the SETTINGS the h3 mode sends).
class ModeState {
 public:
  virtual ~ModeState() = default;
  // A command this mode knows: the reply's fields; nullopt passes it on.
  virtual asio::awaitable<std::optional<json>> on_control(ServerContext&, const json&) {
    co_return std::nullopt;
  }
};

// What a client sent, bounded by the record limit (beyond it only totals grow).
struct StreamRecord {
  std::string data;
  std::uint64_t total = 0;
  bool fin = false;
  std::optional<std::uint64_t> reset_code;
};

struct Record {
  std::vector<std::string> datagrams;  // raw bytes
  std::uint64_t datagram_total = 0;
  std::map<std::int64_t, StreamRecord> streams;
  std::size_t kept_bytes = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerContext& ctx, std::uint64_t id, quic::Connection conn,
          std::unique_ptr<ConnectionHandler> handler);

  ServerContext& ctx() { return ctx_; }
  std::uint64_t id() const { return id_; }
  quic::Connection& conn() { return conn_; }
  ConnectionHandler& handler() { return *handler_; }

  void record_datagram(const Bytes& d);
  void record_stream_data(std::int64_t stream, const Bytes& data);
  // The end of a client stream: FIN, or a reset with its code. Emits a "stream_end" event.
  void record_stream_end(std::int64_t stream, std::optional<std::uint64_t> reset_code);
  json record_json() const;
  json describe() const;
  bool closed() const { return closed_; }

  // Accepts streams and datagrams until the connection ends, then emits "closed".
  asio::awaitable<void> run();

 private:
  void on_datagram(Bytes d);
  asio::awaitable<void> uni_loop();
  asio::awaitable<void> bidi_loop();

  ServerContext& ctx_;
  std::uint64_t id_;
  quic::Connection conn_;
  std::unique_ptr<ConnectionHandler> handler_;
  Record record_;
  bool closed_ = false;
  std::string close_text_;
};

struct Options {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  std::string mode = "raw";
  std::vector<std::string> names;  // certificate names
  std::string cert_path, key_path, write_cert_path, write_key_path;
  std::vector<std::string> alpn{"h3"};
  std::size_t record_limit = 1 << 20;
  std::uint32_t max_uni_streams = 100;
  bool udp_batching = true;  // --no-udp-batching: one packet per system call
  // --idle-timeout-ms: the server's max_idle_timeout; a client's own longer one gives way to it,
  // so tests of idle connections run in seconds.
  std::chrono::milliseconds idle_timeout = quic::TransportConfig{}.max_idle_timeout;
  // Closed connections whose records stay readable; older ones are released (each holds its
  // connection's whole state).
  std::size_t closed_kept = 64;
  bool echo_datagrams = true;
  // Room mode: keys that sign accepted tokens (key id, Ed25519 public key), whether unsigned
  // tokens pass, the leeway of the time checks, the "customer" of every join.
  std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> token_keys;
  bool allow_unsigned = false;
  std::int64_t token_leeway_s = 0;
  std::optional<std::string> customer;
  // The access key given first, when one was: it signs the reconnect tokens, so that they
  // still open the room after a restart with the same key.
  std::optional<ruvo_common::token::AccessKey> signing_key;
  // Bytes of output lines waiting for a reader that stalls; events beyond it are dropped.
  std::size_t output_queue_bytes = 4 << 20;
};

class ServerContext {
 public:
  ServerContext(asio::io_context& io, Options options)
      : io(io), options(std::move(options)), output(1, this->options.output_queue_bytes) {}
  asio::io_context& io;
  Options options;
  LineOutput output;  // standard output
  std::shared_ptr<quic::Server> server;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::deque<std::uint64_t> closed_sessions;  // oldest first
  std::uint64_t last_id = 0;
  std::shared_ptr<ModeState> mode_state;  // may be null
  json initials = json::array();          // {"remote", "t_us"} per new connection attempt

  // An event line on stdout; dropped (and counted) while the reader lags too far behind.
  void emit(const json& line);
  // A line that is never dropped: the ready line, and the replies to commands.
  void answer(const json& line);
  // Keeps the record of a session that just closed, releasing the oldest beyond closed_kept.
  void session_closed(std::uint64_t id);
  // "conn": a session id, or "last" (also when absent) for the newest session.
  std::shared_ptr<Session> find(const json& cmd);
};

// The handler for `mode` ("raw", ...); nullptr for an unknown mode.
std::unique_ptr<ConnectionHandler> make_handler(ServerContext& ctx, const std::string& mode);
bool is_known_mode(const std::string& mode);
// The server-wide state of `mode`; nullptr for a mode without one.
std::shared_ptr<ModeState> make_mode_state(ServerContext& ctx, const std::string& mode);

std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace vesk_test_server
