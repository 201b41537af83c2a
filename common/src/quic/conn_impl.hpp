// The connection state machine over ngtcp2: one per connection, used on its io_context
// thread only (except the members marked "any thread"). Its streams are in conn_streams.cpp,
// its end (close, closing and draining) in conn_close.cpp.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/task.hpp>
#include <ruvo_common/tls.hpp>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "quic/datagram_outbox.hpp"
#include "quic/event.hpp"
#include "quic/stream_state.hpp"
#include "quic/udp_batch.hpp"
#include "quic/uni_credit.hpp"

namespace ruvo_common::quic::detail {

std::uint64_t now_ns();
// Operating-system random bytes (the shared random helper); false, logged, when there are none.
[[nodiscard]] bool random_bytes(std::uint8_t* dest, std::size_t len);
// The connection error of an ngtcp2 library error: TransportError with the transport code
// ngtcp2 infers for it and ngtcp2's name of the error as the reason.
ConnectionError error_from_liberr(int rv);

// Server-side hooks: connection ids to route packets, and the connection's milestones.
class ServerHooks {
 public:
  virtual ~ServerHooks() = default;
  virtual void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionImpl>& conn) = 0;
  virtual void remove_cid(const ngtcp2_cid& cid) = 0;
  virtual void established(const std::shared_ptr<ConnectionImpl>& conn) = 0;
  virtual void terminated(ConnectionImpl& conn) = 0;
};

// Server TLS material shared by all connections of a server.
struct ServerTls {
  gnutls_certificate_credentials_t creds = nullptr;
  std::vector<std::string> alpn;
};

// Keeps the connection open while a user handle exists; the last one closes it with code 0.
class ConnectionHandle {
 public:
  explicit ConnectionHandle(std::shared_ptr<ConnectionImpl> impl) : impl(std::move(impl)) {}
  ~ConnectionHandle();
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;
  const std::shared_ptr<ConnectionImpl> impl;
};

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  enum class Role { Client, Server };
  enum class State { Handshaking, Established, Closing, Draining, Terminated };

  ConnectionImpl(asio::any_io_executor ex, Role role, std::shared_ptr<asio::ip::udp::socket> socket,
                 asio::ip::udp::endpoint local, asio::ip::udp::endpoint remote,
                 TransportConfig config);
  ~ConnectionImpl();
  ConnectionImpl(const ConnectionImpl&) = delete;
  ConnectionImpl& operator=(const ConnectionImpl&) = delete;

  [[nodiscard]] std::expected<void, std::string> init_client(std::string server_name,
                                                             const tls::TlsClientConfig& tls);
  [[nodiscard]] std::expected<void, std::string> init_server(const ngtcp2_pkt_hd& hd,
                                                             const ServerTls& tls,
                                                             std::weak_ptr<ServerHooks> hooks);
  // Client: starts the receive loop on its own socket. Both: starts the timer.
  void start();
  // A UDP datagram from the socket (the client's loop or the server's demultiplexer).
  void feed(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from);
  void write_loop();
  void schedule_write();
  // After a batch of packets was fed: refreshes what the application may ask, hands the
  // datagrams to their handler, then writes once the application has had its turn.
  void reads_done();
  void set_datagram_handler(std::function<void(Bytes)> handler);

  // Connection API (io thread unless noted).
  [[nodiscard]] asio::awaitable<std::expected<void, ConnectionError>> handshake();
  [[nodiscard]] asio::awaitable<std::expected<BidiStream, ConnectionError>> open_bi(
      std::shared_ptr<ConnectionHandle> h);
  [[nodiscard]] asio::awaitable<std::expected<SendStream, ConnectionError>> open_uni(
      std::shared_ptr<ConnectionHandle> h);
  [[nodiscard]] asio::awaitable<std::expected<BidiStream, ConnectionError>> accept_bi(
      std::shared_ptr<ConnectionHandle> h);
  [[nodiscard]] asio::awaitable<std::expected<RecvStream, ConnectionError>> accept_uni(
      std::shared_ptr<ConnectionHandle> h);
  [[nodiscard]] std::expected<void, SendDatagramError> send_datagram(Bytes data);  // any thread
  void stop_datagrams();                                                           // any thread
  std::optional<std::size_t> max_datagram_size() const;                            // any thread
  [[nodiscard]] asio::awaitable<std::expected<Bytes, ConnectionError>> read_datagram();
  void close(std::uint64_t code, std::string reason);  // any thread
  void close_when_acknowledged(std::uint64_t code, std::string reason,
                               std::chrono::nanoseconds stall);  // any thread
  asio::awaitable<ConnectionError> closed();
  std::optional<ConnectionError> close_reason() const;       // any thread
  void set_max_concurrent_uni_streams(std::uint32_t limit);  // any thread
  ConnectionStats stats() const;                             // any thread
  asio::ip::udp::endpoint remote_address() const { return remote_; }
  asio::ip::udp::endpoint local_address() const { return local_; }
  std::string server_name() const;
  std::string alpn() const;
  std::uint64_t stable_id() const { return stable_id_; }

  // Stream API.
  [[nodiscard]] asio::awaitable<std::expected<void, StreamError>> stream_write(std::int64_t id,
                                                                               Bytes data);
  [[nodiscard]] asio::awaitable<std::expected<void, StreamError>> stream_write_pieces(
      std::int64_t id, std::vector<Bytes> pieces);
  [[nodiscard]] std::expected<void, StreamError> stream_finish(std::int64_t id);
  [[nodiscard]] std::expected<void, StreamError> stream_reset(std::int64_t id, std::uint64_t code);
  void stream_set_priority(std::int64_t id, std::int32_t priority);
  std::int32_t stream_priority(std::int64_t id) const;
  [[nodiscard]] asio::awaitable<std::expected<std::optional<std::uint64_t>, StreamError>>
  stream_stopped(std::int64_t id);
  [[nodiscard]] asio::awaitable<std::expected<std::optional<Bytes>, StreamError>> stream_read_chunk(
      std::int64_t id, std::size_t max_len);
  [[nodiscard]] asio::awaitable<std::expected<std::optional<std::vector<Bytes>>, StreamError>>
  stream_read_chunks(std::int64_t id, std::size_t max_total);
  [[nodiscard]] std::expected<void, StreamError> stream_stop(std::int64_t id, std::uint64_t code);
  void release_send(std::int64_t id);
  void release_recv(std::int64_t id);
  void on_last_handle_gone();  // any thread

  // ngtcp2 callbacks (members reached through trampolines).
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                          std::size_t len);
  int on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_extend_max_local_streams();
  int on_extend_max_stream_data(std::int64_t id);
  int on_recv_datagram(const std::uint8_t* data, std::size_t len);
  int on_lost_datagram(std::uint64_t packet);
  int on_get_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_cid(const ngtcp2_cid* cid);
  void on_stateless_reset() { stateless_reset_ = true; }
  int verify_peer(gnutls_session_t session);

  ngtcp2_conn* conn() const { return conn_; }
  const asio::any_io_executor& executor() const { return ex_; }
  static Connection wrap(std::shared_ptr<ConnectionHandle> handle) {
    return Connection(std::move(handle));
  }
  State state() const { return state_; }

 private:
  std::shared_ptr<StreamState> find(std::int64_t id) const;
  std::shared_ptr<StreamState> get_or_create(std::int64_t id);
  void update_sched(StreamState& st);
  StreamState* sched_front();
  void advance_written(StreamState& st, std::size_t used, bool fin);
  void consume(StreamState& st, std::size_t n);
  // Why a write to `st` (null: gone) cannot queue; nullopt when it can.
  std::optional<StreamError> write_refusal(const StreamState* st) const;
  // Where a read stands: true when bytes wait, false at the end (taken now), a failure, or
  // nullopt when the reader must wait for a change.
  std::optional<std::expected<bool, StreamError>> read_ready(StreamState& st);
  // The reader took `n` bytes: their credit goes back, and the end with the last of them.
  void taken(StreamState& st, std::size_t n);
  // The receiving half of `st` has just ended: a peer-opened uni stream's slot goes back.
  void recv_ended(StreamState& st);
  void maybe_erase(const std::shared_ptr<StreamState>& st);

  // One write_loop call: its packet budget, and what each step leaves for the next.
  struct WriteRound;
  // What the loop does after a step: go on, stop for this round, or nothing more at all (the
  // step closed the connection).
  enum class Step { Continue, Stop, Close };
  // Each step is one ngtcp2 write call: it adds frames to the packet being built or ends it.
  Step write_datagram(WriteRound& w);  // the oldest queued datagram first
  Step write_stream(WriteRound& w);    // the front stream's bytes, or control frames only
  // The packet of `len` bytes just built goes into the send batch.
  Step packet_built(WriteRound& w, std::size_t len);
  // After a round: whether datagrams wait for the congestion window, which sets how soon a
  // PING asks the peer for acknowledgements.
  void hold_datagrams(bool held);

  bool send_packet(const std::uint8_t* data, std::size_t len);
  // Sends packets laid back to back, `segment` bytes each; false when the socket was full and
  // the rest is parked until it is writable.
  bool send_run(const std::uint8_t* data, std::size_t len, std::size_t segment);
  bool flush_tx();
  asio::awaitable<void> wait_writable();
  asio::awaitable<void> receive_loop();
  asio::awaitable<void> timer_loop();
  void on_timer();
  void arm_timer(std::uint64_t expiry);
  void arm_timer();
  void hand_datagrams();
  // The keep-alive of config_.keep_alive, from the idle timeout both ends agreed on.
  void start_keep_alive();
  void handle_read_error(int rv);
  // Every close caused by an ngtcp2 library error goes through here: a timeout or a silent
  // drop ends the connection at once, a TLS failure closes with its alert, anything else with
  // the transport code ngtcp2 infers (see error_from_liberr).
  void close_with_liberr(int rv);
  // Ends the connection when one of its own tasks failed.
  task::FaultHandler fault_handler();
  void fail_internal();

 public:
  // From inside an ngtcp2 callback: fail_internal once the callback has returned.
  void defer_fault();

 private:
  void start_closing(const ngtcp2_connection_close_error& ccerr, ConnectionError error);
  void do_app_close(std::uint64_t code, const std::string& reason);
  // Nothing written on a stream waits to be sent or acknowledged.
  bool streams_settled() const;
  // The close that waits for the streams, once they have settled or its time is up.
  void close_if_settled(std::uint64_t now);
  // The earliest deadline of a close that waits (UINT64_MAX: none).
  std::uint64_t close_wait_deadline() const;
  void enter_draining(ConnectionError error);
  // The connection ends: no datagram goes out any more.
  void stop_datagrams_now();
  void terminate(std::optional<ConnectionError> error);
  // Frees the ngtcp2 connection and the TLS session of a terminated connection.
  void release_engine();
  void set_error(ConnectionError error);
  void notify_all();
  void publish();
  // Adds the packets with `st`'s data that ngtcp2 declared lost since the last count.
  void count_stream_losses(StreamState& st);
  std::size_t compute_max_datagram() const;
  bool ended() const { return state_ >= State::Closing || pending_close_.has_value(); }
  ConnectionError current_error() const;
  void fill_path(ngtcp2_path& path, const asio::ip::udp::endpoint& remote);

  asio::any_io_executor ex_;
  Role role_;
  std::shared_ptr<asio::ip::udp::socket> socket_;
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint remote_;
  TransportConfig config_;
  std::uint64_t stable_id_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::shared_ptr<const tls::ServerCertVerifier> verifier_;
  std::string expected_name_;  // client: the name verified and sent as SNI
  std::string tls_failure_;    // why our verifier refused the server
  std::weak_ptr<ServerHooks> hooks_;

  State state_ = State::Handshaking;
  bool handshake_done_ = false;
  bool confirmed_ = false;
  bool stateless_reset_ = false;
  bool parked_ = false;                      // packets wait for the socket to become writable
  std::vector<std::uint8_t> parked_packet_;  // packets back to back
  std::size_t parked_segment_ = 0;
  std::vector<std::uint8_t> closing_packet_;
  std::uint64_t closing_rx_count_ = 0;
  std::uint64_t close_deadline_ = UINT64_MAX;
  std::optional<std::pair<std::uint64_t, std::string>> pending_close_;
  std::uint64_t pending_close_deadline_ = UINT64_MAX;
  // close_when_acknowledged: its close, and how long it waits for the next acknowledgement.
  struct SettledClose {
    std::uint64_t code;
    std::string reason;
    std::uint64_t stall;
    std::uint64_t deadline;
  };
  std::optional<SettledClose> settled_close_;
  std::optional<ConnectionError> error_;

  asio::steady_timer timer_;
  std::uint64_t armed_expiry_ = 0;  // the deadline the timer waits for; 0: none (or it passed)
  bool expiry_posted_ = false;      // a due deadline is handled by a posted call, not the timer
  bool timer_running_ = false;      // timer_loop is spawned (at the first deadline)
  // Waiters woken by the connection's events, and the count when the packets being fed began:
  // a batch that woke no one has no application turn to wait for before the write.
  std::uint64_t wakes_ = 0;
  std::optional<std::uint64_t> wakes_before_reads_;
  Event state_ev_;
  Event credit_ev_;
  Event accept_ev_;
  Event dgram_ev_;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::set<std::tuple<std::int32_t, std::uint64_t, std::int64_t>> sched_;  // (-prio, seq, id)
  std::uint64_t sched_seq_ = 0;
  std::deque<std::int64_t> incoming_bi_;
  std::deque<std::int64_t> incoming_uni_;
  UniCredit uni_credit_;

  std::deque<Bytes> rx_dgrams_;
  std::function<void(Bytes)> datagram_handler_;  // set: rx_dgrams_ only stages for it
  std::size_t rx_dgram_bytes_ = 0;
  // The datagrams the write round in progress took from the outbox, oldest first.
  std::deque<Bytes> tx_dgrams_;
  // When datagrams and stream data both wait, packets take turns at which goes first, so that
  // neither starves the other.
  bool streams_turn_ = false;
  // A packet's bytes beyond its frames' payloads: header, AEAD tag, and the ACK frame that
  // may share it; and a frame's own header.
  static constexpr std::size_t kPacketOverhead = 128;
  static constexpr std::size_t kFrameOverhead = 8;
  // The keep-alive's PING interval (0: none); since when datagrams wait for the congestion
  // window (0: they do not), or since the peer was last heard while they do, and the count of
  // packets received then.
  std::uint64_t keep_alive_interval_ = 0;
  std::uint64_t held_since_ = 0;
  std::uint64_t held_rx_ = 0;
  std::uint64_t last_sent_ = 0;  // when a write round last sent a packet
  static constexpr std::uint64_t kSteadyHeldPingTime = 2 * NGTCP2_SECONDS;
  static constexpr std::uint64_t kMaxHeldPingInterval = NGTCP2_SECONDS;
  // Packets built so far; the number of the one being built goes with each of its datagrams
  // as their id, so that a lost packet's datagrams tell they came in one packet.
  std::uint64_t packets_built_ = 0;
  std::uint64_t last_lost_datagram_packet_ = UINT64_MAX;
  static constexpr std::size_t kCloseBufSize = 65536;
  static constexpr std::size_t kClientReceiveBatch = 16;
  UdpSendBatch tx_batch_;
  std::unique_ptr<UdpReceiveBatch> rx_batch_;  // client: its own socket's packets
  std::uint64_t last_recovery_ts_ = UINT64_MAX;
  // Counters of the io thread, copied into stats_ by publish() (no lock per packet).
  ConnectionStats counts_;

  // Shared with other threads.
  mutable std::mutex shared_mutex_;
  DatagramOutbox outbox_;
  // A write_loop is posted and has not started yet; whoever sets it posts one.
  std::atomic<bool> write_posted_{false};
  ConnectionStats stats_;  // counters live here; estimates are refreshed by publish()
  std::optional<ConnectionError> shared_error_;
  std::string peer_server_name_;
  std::string alpn_;
  std::atomic<std::size_t> max_dgram_{0};
  std::atomic<bool> ended_flag_{false};
};

}  // namespace ruvo_common::quic::detail
