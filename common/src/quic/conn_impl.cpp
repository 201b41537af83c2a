#include "quic/conn_impl.hpp"

#include <arpa/inet.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <ruvo_common/fault.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/random.hpp>
#include <ruvo_common/task.hpp>

#include "quic/conn_callbacks.hpp"
#include "tls_session.hpp"

namespace ruvo_common::quic::detail {

namespace {

std::atomic<std::uint64_t> next_stable_id{1};

constexpr std::string_view kLogTarget = "ruvo_common::quic";

void fill_params(ngtcp2_transport_params& p, const TransportConfig& c) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = c.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = c.max_concurrent_uni_streams;
  p.initial_max_data = c.receive_window;
  p.initial_max_stream_data_bidi_local = c.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = c.stream_receive_window;
  p.initial_max_stream_data_uni = c.stream_receive_window;
  p.max_idle_timeout = static_cast<std::uint64_t>(c.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = c.max_datagram_frame_size;
  p.max_udp_payload_size = kMaxUdpPayload;  // what our receive buffers take
}

// A client's socket takes in one connection's packets. With GRO a peer's burst arrives as one
// message, which spares both kernels cutting it up (on loopback the sender's GSO send is
// handed over whole): a client receiving a stream costs about half the processor time per
// byte. The kernel then charges whole bursts to the receive buffer, whose usual default holds
// about three, and drops the rest while the thread is busy: a larger one keeps them (best
// effort: the kernel caps it at net.core.rmem_max).
constexpr int kClientReceiveBuffer = 4 << 20;

std::unique_ptr<UdpReceiveBatch> client_receive_batch(asio::ip::udp::socket& socket, bool batching,
                                                      std::size_t capacity) {
  if (batching && enable_gro(socket.native_handle())) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(kClientReceiveBuffer), ignored);
    return std::make_unique<UdpReceiveBatch>(capacity, kMaxGroMessage);
  }
  return std::make_unique<UdpReceiveBatch>(capacity);
}

std::size_t varint_len(std::uint64_t n) {
  return n < 64 ? 1 : n < 16384 ? 2 : n < (1u << 30) ? 4 : 8;
}

}  // namespace

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

bool random_bytes(std::uint8_t* dest, std::size_t len) {
  try {
    random::fill_bytes({dest, len});
    return true;
  } catch (const Fault& f) {
    log::error(kLogTarget, "{}", f.what());
    return false;
  }
}

ConnectionError error_from_liberr(int rv) {
  return ConnectionError(ConnectionErrorKind::TransportError,
                         ngtcp2_err_infer_quic_transport_error_code(rv), ngtcp2_strerror(rv));
}

ConnectionHandle::~ConnectionHandle() { impl->on_last_handle_gone(); }

ConnectionImpl::ConnectionImpl(asio::any_io_executor ex, Role role,
                               std::shared_ptr<asio::ip::udp::socket> socket,
                               asio::ip::udp::endpoint local, asio::ip::udp::endpoint remote,
                               TransportConfig config)
    : ex_(ex),
      role_(role),
      socket_(std::move(socket)),
      local_(local),
      remote_(remote),
      config_(config),
      stable_id_(next_stable_id.fetch_add(1)),
      timer_(ex, asio::steady_timer::time_point::max()),
      state_ev_(ex, &wakes_),
      credit_ev_(ex, &wakes_),
      accept_ev_(ex, &wakes_),
      dgram_ev_(ex, &wakes_),
      rx_batch_(role == Role::Client
                    ? client_receive_batch(*socket_, config_.udp_batching, kClientReceiveBatch)
                    : nullptr),
      outbox_(config_.datagram_send_buffer) {
  uni_credit_.limit = config_.max_concurrent_uni_streams;
  if (!config_.udp_batching) tx_batch_.disable_gso();
}

ConnectionImpl::~ConnectionImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

void ConnectionImpl::fill_path(ngtcp2_path& path, const asio::ip::udp::endpoint& remote) {
  path.local.addr =
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local_.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  path.remote.addr =
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  path.user_data = nullptr;
}

std::expected<void, std::string> ConnectionImpl::init_client(std::string server_name,
                                                             const tls::TlsClientConfig& tls) {
  expected_name_ = std::move(server_name);
  verifier_ = tls.verifier;
  {
    std::lock_guard lock(shared_mutex_);
    peer_server_name_ = expected_name_;
  }
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  scid.datalen = 1;          // our own connection ids are one random byte
  std::uint8_t ids[18 + 1];  // both ids from one draw: one system call
  if (!random_bytes(ids, sizeof ids)) return std::unexpected("unable to source randomness");
  std::memcpy(dcid.data, ids, dcid.datalen);
  std::memcpy(scid.data, ids + dcid.datalen, scid.datalen);

  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.handshake_timeout =
      static_cast<std::uint64_t>(config_.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  s.rand_ctx.native_handle = this;
  s.max_stream_window = config_.max_stream_receive_window;
  s.max_window = config_.max_receive_window;
  ngtcp2_transport_params p;
  fill_params(p, config_);
  ngtcp2_path path;
  fill_path(path, remote_);
  ngtcp2_callbacks cb = make_callbacks(true);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                  nullptr, this);
  if (rv != 0) return std::unexpected(ngtcp2_strerror(rv));

  if (gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    return std::unexpected("cannot create a TLS session");
  }
  if (!tls::detail::quic_priority() ||
      gnutls_priority_set(tls_, tls::detail::quic_priority()) != 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) {
    return std::unexpected("no initial cipher suite");
  }
  conn_ref_ = {get_conn, this};
  gnutls_session_set_ptr(tls_, &conn_ref_);
  gnutls_session_set_keylog_function(tls_, tls::detail::keylog_noop);
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, tls::detail::client_credentials());
  gnutls_session_set_verify_function(tls_, verify_cb);
  std::vector<gnutls_datum_t> protos;
  for (auto& a : tls.alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  }
  if (!protos.empty()) {
    gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()),
                              GNUTLS_ALPN_MANDATORY);
  }
  unsigned char ip[16];
  bool literal = inet_pton(AF_INET, expected_name_.c_str(), ip) == 1 ||
                 inet_pton(AF_INET6, expected_name_.c_str(), ip) == 1;
  if (tls.enable_sni && !literal) {  // no SNI for address literals (RFC 6066)
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, expected_name_.data(), expected_name_.size());
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

std::expected<void, std::string> ConnectionImpl::init_server(const ngtcp2_pkt_hd& hd,
                                                             const ServerTls& tls,
                                                             std::weak_ptr<ServerHooks> hooks) {
  hooks_ = std::move(hooks);
  ngtcp2_cid scid{};
  scid.datalen = 8;  // many connections share the server's socket: longer ids
  // The id and the stateless-reset token from one draw: one system call.
  std::uint8_t drawn[8 + NGTCP2_STATELESS_RESET_TOKENLEN];
  if (!random_bytes(drawn, sizeof drawn)) return std::unexpected("unable to source randomness");
  std::memcpy(scid.data, drawn, scid.datalen);
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.handshake_timeout =
      static_cast<std::uint64_t>(config_.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  s.rand_ctx.native_handle = this;
  s.max_stream_window = config_.max_stream_receive_window;
  s.max_window = config_.max_receive_window;
  ngtcp2_transport_params p;
  fill_params(p, config_);
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  static_assert(sizeof p.stateless_reset_token == NGTCP2_STATELESS_RESET_TOKENLEN);
  std::memcpy(p.stateless_reset_token, drawn + scid.datalen, sizeof p.stateless_reset_token);
  ngtcp2_path path;
  fill_path(path, remote_);
  ngtcp2_callbacks cb = make_callbacks(false);
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr,
                                  this);
  if (rv != 0) return std::unexpected(ngtcp2_strerror(rv));
  if (auto h = hooks_.lock()) h->add_cid(scid, shared_from_this());

  if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    return std::unexpected("cannot create a TLS session");
  }
  if (!tls::detail::quic_priority() ||
      gnutls_priority_set(tls_, tls::detail::quic_priority()) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) {
    return std::unexpected("no initial cipher suite");
  }
  conn_ref_ = {get_conn, this};
  gnutls_session_set_ptr(tls_, &conn_ref_);
  gnutls_session_set_keylog_function(tls_, tls::detail::keylog_noop);
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, tls.creds);
  std::vector<gnutls_datum_t> protos;
  for (auto& a : tls.alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  }
  gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()),
                            GNUTLS_ALPN_MANDATORY);
  gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     server_alpn_hook);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

void ConnectionImpl::start() {
  auto self = shared_from_this();
  if (role_ == Role::Client) {
    socket_->non_blocking(true);
    task::spawn(
        ex_, "quic receive loop", [self] { return self->receive_loop(); }, fault_handler());
  }
  // The timer's task starts with the first deadline (see arm_timer).
  if (role_ == Role::Server) return schedule_write();  // its first flight answers a packet
  // The client's first flight leaves at once when started on the connection's thread (a
  // posted write would wait a turn of the loop); started elsewhere, it is posted.
  write_posted_.store(true);
  asio::dispatch(ex_, [self] { self->write_loop(); });
}

task::FaultHandler ConnectionImpl::fault_handler() {
  return [weak = weak_from_this()](std::exception_ptr) {
    if (auto self = weak.lock()) self->fail_internal();
  };
}

asio::awaitable<void> ConnectionImpl::receive_loop() {
  auto self = shared_from_this();
  while (state_ != State::Terminated) {
    std::error_code ec;
    co_await socket_->async_wait(asio::ip::udp::socket::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (state_ == State::Terminated) break;
    if (ec && ec != asio::error::operation_aborted) {
      terminate(ConnectionError(ConnectionErrorKind::TransportError, NGTCP2_INTERNAL_ERROR,
                                "socket error: " + ec.message()));
      break;
    }
    // A short batch says the socket is drained: no read ends in EAGAIN. What is left after the
    // last round waits for the next wake-up (asio re-arms the descriptor on every wait).
    const int fd = socket_->native_handle();
    const std::size_t batch = config_.udp_batching ? rx_batch_->capacity() : 1;
    for (int round = 0; round < 64 / static_cast<int>(batch) + 1; ++round) {
      if (state_ == State::Terminated) break;
      std::size_t n = rx_batch_->receive(fd, ec, batch);
      for (std::size_t i = 0; i < n && state_ != State::Terminated; ++i) {
        if (rx_batch_->truncated(i)) continue;  // longer than any packet we let a peer send
        auto data = rx_batch_->data(i);
        feed(data.data(), data.size(), rx_batch_->from(i));
      }
      if (n < batch) break;
    }
    reads_done();
  }
}

void ConnectionImpl::reads_done() {
  const bool woke = wakes_before_reads_ && *wakes_before_reads_ != wakes_;
  wakes_before_reads_.reset();
  if (state_ >= State::Closing) return hand_datagrams();
  if (datagram_handler_ && !rx_dgrams_.empty()) {
    // What the packets changed is visible before the handler runs (as below); what it sends
    // leaves with the write that follows.
    publish();
    hand_datagrams();
  }
  // Until the handshake is confirmed the next flight goes out at once: the caller that
  // awaited the handshake may stop running the context as soon as it completes. So does a
  // write after packets that woke no one (acknowledgements, mostly, and datagrams handed to
  // their handler above): nothing of the application's is due to run first, and a posted
  // write would cost a turn of the loop.
  if (!confirmed_ || !woke) {
    if (parked_) publish();  // no write until the socket drains: count what was read now
    return write_loop();
  }
  // What the packets changed is visible before the application runs: a datagram it answers
  // with is checked against the current maximum, and the counters include what it read.
  publish();
  // Written once the application has run on what was read (its completions are queued
  // before this write), so an answer leaves in the packet that carries the ACK.
  schedule_write();
}

void ConnectionImpl::hand_datagrams() {
  if (!datagram_handler_) return;
  // No write is posted for what the handler sends: the caller writes next.
  struct Restore {
    std::atomic<bool>& flag;
    bool posted;
    ~Restore() {
      if (!posted) flag.store(false);
    }
  } restore{write_posted_, write_posted_.exchange(true)};
  while (!rx_dgrams_.empty()) {
    Bytes d = std::move(rx_dgrams_.front());
    rx_dgrams_.pop_front();
    rx_dgram_bytes_ -= d.size();
    datagram_handler_(std::move(d));
  }
}

void ConnectionImpl::set_datagram_handler(std::function<void(Bytes)> handler) {
  datagram_handler_ = std::move(handler);
  // Datagrams that came before the handler go to it now, not with the next packet.
  if (datagram_handler_ && !rx_dgrams_.empty()) {
    asio::post(ex_, [self = shared_from_this()] {
      self->hand_datagrams();
      self->schedule_write();
    });
  }
}

void ConnectionImpl::feed(const std::uint8_t* data, std::size_t len,
                          const asio::ip::udp::endpoint& from) {
  // Anyone may send us an empty datagram; it is no QUIC packet, and ngtcp2 refuses it with an
  // error that is about this datagram only.
  if (len == 0) return;
  if (!wakes_before_reads_) wakes_before_reads_ = wakes_;
  ++counts_.udp_rx_datagrams;
  counts_.udp_rx_bytes += len;
  if (state_ == State::Closing) {
    // Answer the peer with our close again, backing off exponentially.
    ++closing_rx_count_;
    if ((closing_rx_count_ & (closing_rx_count_ - 1)) == 0 && !closing_packet_.empty()) {
      send_packet(closing_packet_.data(), closing_packet_.size());
    }
    return;
  }
  if (state_ == State::Draining || state_ == State::Terminated) return;
  ngtcp2_path path;
  fill_path(path, from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ns());
  if (rv != 0) handle_read_error(rv);
}

void ConnectionImpl::handle_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      if (stateless_reset_)
        return enter_draining(ConnectionError(ConnectionErrorKind::Reset, 0, {}));
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
      auto kind = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                      ? ConnectionErrorKind::ApplicationClosed
                      : ConnectionErrorKind::ConnectionClosed;
      return enter_draining(ConnectionError(kind, cc.error_code, std::move(reason)));
    }
    case NGTCP2_ERR_RETRY:  // no Retry on our server
      return;
    // Faults of this one packet (anyone can send us a datagram): drop it, not the connection.
    case NGTCP2_ERR_INVALID_ARGUMENT:
    case NGTCP2_ERR_DISCARD_PKT:
    case NGTCP2_ERR_DECRYPT:
      log::debug(kLogTarget, "dropped a packet: {}", ngtcp2_strerror(rv));
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      return terminate(ConnectionError(ConnectionErrorKind::VersionMismatch, 0, {}));
    default:
      return close_with_liberr(rv);
  }
}

int ConnectionImpl::verify_peer(gnutls_session_t session) {
  if (!verifier_) return 0;
  auto verdict = tls::detail::verify_session(session, *verifier_, expected_name_);
  if (!verdict) {
    tls_failure_ = verdict.error().text;
    return -1;  // GnuTLS ends the handshake with an alert
  }
  return 0;
}

void ConnectionImpl::schedule_write() {
  if (state_ == State::Terminated || write_posted_.exchange(true)) return;
  asio::post(ex_, [self = shared_from_this()] { self->write_loop(); });
}

bool ConnectionImpl::send_packet(const std::uint8_t* data, std::size_t len) {
  return send_run(data, len, len);
}

bool ConnectionImpl::send_run(const std::uint8_t* data, std::size_t len, std::size_t segment) {
  std::size_t done = 0, datagrams = 0, bytes = 0;
  auto sent = tx_batch_.send_run(socket_->native_handle(), remote_, data, len, segment, done,
                                 datagrams, bytes);
  counts_.udp_tx_datagrams += datagrams;
  counts_.udp_tx_bytes += bytes;
  if (sent == UdpSendBatch::Sent::All) return true;  // errors: the packets are lost, QUIC recovers
  // The socket buffer is full: keep the rest until the socket is writable.
  parked_packet_.assign(data + done, data + len);
  parked_segment_ = segment;
  parked_ = true;
  task::spawn(
      ex_, "quic send wait", [self = shared_from_this()] { return self->wait_writable(); },
      fault_handler());
  return false;
}

bool ConnectionImpl::flush_tx() {
  if (tx_batch_.empty()) return true;
  bool ok =
      tx_batch_.size() == 0 || send_run(tx_batch_.data(), tx_batch_.size(), tx_batch_.segment());
  // A packet split off the run (a path MTU probe) goes alone; behind a full socket it is
  // dropped like any lost packet.
  if (ok && tx_batch_.tail_size() > 0) {
    ok = send_run(tx_batch_.tail(), tx_batch_.tail_size(), tx_batch_.tail_size());
  }
  tx_batch_.clear();
  return ok;
}

asio::awaitable<void> ConnectionImpl::wait_writable() {
  auto self = shared_from_this();
  std::error_code ec;
  co_await socket_->async_wait(asio::ip::udp::socket::wait_write,
                               asio::redirect_error(asio::use_awaitable, ec));
  parked_ = false;
  if (state_ == State::Terminated) co_return;
  auto packets = std::move(parked_packet_);
  if (send_run(packets.data(), packets.size(), parked_segment_)) write_loop();
}

std::size_t ConnectionImpl::compute_max_datagram() const {
  if (!handshake_done_) return 0;
  auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size == 0) return 0;
  std::size_t frame =
      static_cast<std::size_t>(std::min<std::uint64_t>(rp->max_datagram_frame_size, 65535));
  if (frame < 1 + varint_len(frame)) return 0;
  std::size_t by_frame = frame - 1 - varint_len(frame);
  std::size_t pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16;  // header + tag
  if (pkt <= overhead + 3) return 0;
  std::size_t room = pkt - overhead;
  return std::min(by_frame, room - 1 - varint_len(room));
}

struct ConnectionImpl::WriteRound {
  WriteRound(std::uint64_t ts, std::size_t maxpkt, std::size_t full, std::size_t budget)
      : ts(ts), maxpkt(maxpkt), full(full), budget(budget) {
    ngtcp2_path_storage_zero(&ps);
  }
  const std::uint64_t ts;
  const std::size_t maxpkt;  // the longest packet ngtcp2 may build
  const std::size_t full;    // a full packet on the path: the segment size of a send batch
  const std::size_t budget;  // packets this round may build
  std::size_t sent = 0;
  bool drained = false;  // ngtcp2 had nothing more to write
  // Bytes put into the packet being built so far (it is not in flight yet).
  std::size_t open_bytes = 0;
  // Datagrams wait for the congestion window (see write_datagram).
  bool datagrams_held = false;
  ngtcp2_path_storage ps;
  ngtcp2_pkt_info pi{};
};

void ConnectionImpl::write_loop() {
  // Cleared before the outbox is taken: a datagram queued after this point posts again.
  write_posted_.store(false);
  if (state_ >= State::Closing || parked_ || !conn_) return;
  const std::uint64_t ts = now_ns();
  // A deadline already due (mostly the pacer's, left from the previous burst) is handled here
  // instead of by a timer set to fire at once; it also leaves no stale deadline behind.
  if (ngtcp2_conn_get_expiry(conn_) <= ts) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_, ts); rv != 0) return close_with_liberr(rv);
  }
  const std::size_t maxpkt =
      std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kMaxUdpPayload);
  WriteRound w(ts, maxpkt, std::min(maxpkt, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_)),
               std::min<std::size_t>(
                   64, std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / maxpkt)));
  // The round takes from the outbox what its packets can carry; what they do not take goes
  // back in front, where the bound still counts it.
  outbox_.take(w.budget * maxpkt, tx_dgrams_);
  // A packet starts with datagrams (voice) or stream data, taking turns while both wait; what
  // starts it is written until it runs out, the other kind fills the rest.
  Step step = Step::Continue;
  while (step == Step::Continue && w.sent < w.budget) {
    bool datagram = !tx_dgrams_.empty() && !w.datagrams_held;
    if (datagram && streams_turn_ && sched_front()) datagram = false;
    step = datagram ? write_datagram(w) : write_stream(w);
  }
  if (step == Step::Close) return;
  if (w.sent > 0) last_sent_ = w.ts;
  hold_datagrams(w.datagrams_held && !tx_dgrams_.empty());
  outbox_.put_back(tx_dgrams_);
  flush_tx();
  if (w.sent == w.budget && !parked_) schedule_write();  // yield to reads, then go on
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  // The deadline before this burst's pacing: with nothing left to send, the pacer's next
  // send time (microseconds away) is no reason to wake up. Within one call the pacer never
  // holds a packet back (its time moves only below), so stopping on an empty packet with
  // nothing queued means ngtcp2 had nothing more either.
  const std::uint64_t unpaced = ngtcp2_conn_get_expiry(conn_);
  // Before the first RTT sample the pacer works from the 333 ms initial estimate and would
  // hold the handshake's last flight back for ~20 ms; pace only once there is a sample.
  if (w.sent > 0 && cs.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  publish();
  if (settled_close_) {
    close_if_settled(ts);
    if (state_ >= State::Closing) return;
  }
  if (w.drained && outbox_.empty()) {
    arm_timer(std::min(unpaced, close_wait_deadline()));
  } else {
    arm_timer();
  }
}

ConnectionImpl::Step ConnectionImpl::write_datagram(WriteRound& w) {
  Bytes& d = tx_dgrams_.front();
  // ngtcp2 0.12 retransmits no datagram, and so arms no probe timeout for packets that carry
  // only datagrams. Let such packets fill the congestion window and lose their
  // acknowledgements (or themselves), and they stay in flight for ever: the window stays full,
  // and nothing more goes out, not even a PING; the connection is silent until its idle
  // timeout. So datagrams fill the window only to below what a loss would leave of it (CUBIC
  // keeps 7/10 of it, and never less than two full-sized packets): the rest waits for
  // acknowledgements to make room, and a PING that asks for them can always go out
  // (hold_datagrams). The smallest window still holds two datagram packets, so that the
  // acknowledgement of one tells at once that the other was lost.
  const std::size_t packet = std::min(w.maxpkt, w.open_bytes + d.size() + kPacketOverhead);
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  const std::uint64_t after_loss =
      std::max<std::uint64_t>(cs.cwnd * 7 / 10, 2 * cs.max_tx_udp_payload_size);
  if (cs.bytes_in_flight > 0 && cs.bytes_in_flight + packet >= after_loss) {
    w.datagrams_held = true;
    return Step::Continue;  // the stream step ends the packet being built, if any
  }
  ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
  int accepted = 0;
  const ngtcp2_ssize n =
      ngtcp2_conn_writev_datagram(conn_, &w.ps.path, &w.pi, tx_batch_.next(), w.maxpkt, &accepted,
                                  NGTCP2_WRITE_DATAGRAM_FLAG_MORE, packets_built_, &v, 1, w.ts);
  if (accepted) {
    w.open_bytes += d.size() + kFrameOverhead;
    tx_dgrams_.pop_front();
    ++counts_.datagrams_sent;
  }
  if (n == NGTCP2_ERR_WRITE_MORE) return Step::Continue;
  if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
    if (!accepted) tx_dgrams_.pop_front();
    ++counts_.datagrams_unsent;
    return Step::Continue;
  }
  if (n < 0) {
    close_with_liberr(static_cast<int>(n));
    return Step::Close;
  }
  if (n == 0) {
    // Either congestion/pacing limited, or the datagram no longer fits a packet (the
    // path shrank): the latter would stall the queue for ever, so drop it, counted.
    if (!accepted && !tx_dgrams_.empty() && tx_dgrams_.front().size() > compute_max_datagram()) {
      tx_dgrams_.pop_front();
      ++counts_.datagrams_unsent;
      return Step::Continue;
    }
    return Step::Stop;
  }
  return packet_built(w, static_cast<std::size_t>(n));
}

ConnectionImpl::Step ConnectionImpl::write_stream(WriteRound& w) {
  StreamState* st = sched_front();
  std::array<ngtcp2_vec, 16> vec;
  std::size_t nvec = 0;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  bool fin = false;
  if (st) {
    nvec = st->unsent_vec(vec);
    std::uint64_t covered = 0;
    for (std::size_t i = 0; i < nvec; ++i) covered += vec[i].len;
    if (st->send == StreamState::Send::Finishing && covered == st->unsent()) {
      flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      fin = true;
    }
  }
  ngtcp2_ssize used = -1;
  const ngtcp2_ssize n =
      ngtcp2_conn_writev_stream(conn_, &w.ps.path, &w.pi, tx_batch_.next(), w.maxpkt, &used, flags,
                                st ? st->id : -1, nvec ? vec.data() : nullptr, nvec, w.ts);
  if (n == NGTCP2_ERR_WRITE_MORE) {
    if (st && used >= 0) {
      advance_written(*st, static_cast<std::size_t>(used), fin);
      w.open_bytes += static_cast<std::size_t>(used) + kFrameOverhead;
    }
    return Step::Continue;
  }
  if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
    st->tx_blocked = true;
    update_sched(*st);
    return Step::Continue;
  }
  if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
    st->refuse();
    update_sched(*st);
    st->changed.notify();
    return Step::Continue;
  }
  if (n < 0) {
    close_with_liberr(static_cast<int>(n));
    return Step::Close;
  }
  if (st && used >= 0) advance_written(*st, static_cast<std::size_t>(used), fin);
  if (n == 0) {
    w.drained = st == nullptr;
    return Step::Stop;
  }
  return packet_built(w, static_cast<std::size_t>(n));
}

ConnectionImpl::Step ConnectionImpl::packet_built(WriteRound& w, std::size_t len) {
  ++w.sent;
  ++packets_built_;
  w.open_bytes = 0;
  if (!tx_dgrams_.empty() && sched_front()) streams_turn_ = !streams_turn_;
  if (tx_batch_.commit(len, w.full) != UdpSendBatch::Commit::More && !flush_tx()) {
    return Step::Stop;
  }
  return Step::Continue;
}

void ConnectionImpl::publish() {
  if (!conn_) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  for (auto& [id, st] : streams_) count_stream_losses(*st);
  std::lock_guard lock(shared_mutex_);
  stats_.udp_tx_datagrams = counts_.udp_tx_datagrams;
  stats_.udp_tx_bytes = counts_.udp_tx_bytes;
  stats_.udp_rx_datagrams = counts_.udp_rx_datagrams;
  stats_.udp_rx_bytes = counts_.udp_rx_bytes;
  stats_.datagrams_sent = counts_.datagrams_sent;
  stats_.datagrams_received = counts_.datagrams_received;
  stats_.datagrams_lost = counts_.datagrams_lost;
  stats_.datagrams_unsent = counts_.datagrams_unsent;  // stats() adds the outbox's drops
  stats_.datagrams_unread = counts_.datagrams_unread;
  stats_.lost_packets = counts_.lost_packets;
  if (cs.congestion_recovery_start_ts != last_recovery_ts_) {
    if (cs.congestion_recovery_start_ts != UINT64_MAX && last_recovery_ts_ != UINT64_MAX) {
      ++stats_.congestion_events;
    } else if (cs.congestion_recovery_start_ts != UINT64_MAX) {
      ++stats_.congestion_events;
    }
    last_recovery_ts_ = cs.congestion_recovery_start_ts;
  }
  stats_.cwnd = cs.cwnd;
  stats_.bytes_in_flight = cs.bytes_in_flight;
  stats_.rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
  stats_.min_rtt = std::chrono::nanoseconds(cs.first_rtt_sample_ts == UINT64_MAX ? 0 : cs.min_rtt);
  stats_.latest_rtt = std::chrono::nanoseconds(cs.latest_rtt);
  max_dgram_.store(state_ == State::Established ? compute_max_datagram() : 0);
}

void ConnectionImpl::arm_timer() {
  if (!conn_) return;
  if (state_ == State::Closing || state_ == State::Draining) return arm_timer(close_deadline_);
  arm_timer(std::min(ngtcp2_conn_get_expiry(conn_), close_wait_deadline()));
}

void ConnectionImpl::arm_timer(std::uint64_t expiry) {
  if (expiry <= now_ns()) {
    // Already due: a posted call handles it, without setting and waking up the timer.
    if (std::exchange(expiry_posted_, true)) return;
    asio::post(ex_, [self = shared_from_this()] {
      self->expiry_posted_ = false;
      if (self->state_ != State::Terminated) self->on_timer();
    });
    return;
  }
  // Re-arming costs a timerfd_settime and a cancelled wait, so an armed deadline is never
  // moved later: it fires early, on_timer finds nothing due and arms the deadline of then.
  // Under traffic the idle deadline moves with every packet and the loss timer with every
  // ACK; that costs one early wake-up per armed period instead of a re-arm per packet.
  if (armed_expiry_ != 0 && expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    return;
  }
  timer_.expires_at(asio::steady_timer::time_point(
      std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::nanoseconds(expiry))));
  // Started here rather than with the connection: a wait begun on the far-off initial expiry
  // would cost a timer setting and a cancelled wait before the first real deadline.
  if (!std::exchange(timer_running_, true)) {
    task::spawn(
        ex_, "quic timer", [self = shared_from_this()] { return self->timer_loop(); },
        fault_handler());
  }
}

asio::awaitable<void> ConnectionImpl::timer_loop() {
  auto self = shared_from_this();
  while (state_ != State::Terminated) {
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state_ == State::Terminated) break;
    if (!ec) on_timer();
  }
}

void ConnectionImpl::on_timer() {
  std::uint64_t now = now_ns();
  if (armed_expiry_ <= now) armed_expiry_ = 0;  // the armed deadline passed
  if (state_ == State::Closing || state_ == State::Draining) {
    if (now >= close_deadline_) return terminate(std::nullopt);
    return arm_timer();
  }
  if (pending_close_ && now >= pending_close_deadline_) {
    auto [code, reason] = *pending_close_;
    return do_app_close(code, reason);
  }
  if (settled_close_ && now >= settled_close_->deadline) return close_if_settled(now);
  if (now < ngtcp2_conn_get_expiry(conn_)) return arm_timer();  // woke early: nothing due
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) return close_with_liberr(rv);
  write_loop();
}

ConnectionStats ConnectionImpl::stats() const {
  ConnectionStats s;
  {
    std::lock_guard lock(shared_mutex_);
    s = stats_;
  }
  s.datagrams_unsent += outbox_.dropped();
  return s;
}

std::string ConnectionImpl::server_name() const {
  std::lock_guard lock(shared_mutex_);
  return peer_server_name_;
}

std::string ConnectionImpl::alpn() const {
  std::lock_guard lock(shared_mutex_);
  return alpn_;
}

void ConnectionImpl::set_max_concurrent_uni_streams(std::uint32_t limit) {
  asio::post(ex_, [self = shared_from_this(), limit] {
    if (self->state_ >= State::Closing) return;
    self->uni_credit_.set_limit(self->conn_, limit);
    self->schedule_write();
  });
}

// ---- ngtcp2 events ----

int ConnectionImpl::on_handshake_completed() {
  handshake_done_ = true;
  // A server's handshake is confirmed once complete (RFC 9001, 4.1.2); ngtcp2 tells clients only.
  if (role_ == Role::Server) confirmed_ = true;
  state_ = State::Established;
  {
    std::lock_guard lock(shared_mutex_);
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(tls_, &proto) == 0) {
      alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    if (role_ == Role::Server) {
      char name[256];
      std::size_t size = sizeof name;
      unsigned type = 0;
      if (gnutls_server_name_get(tls_, name, &size, &type, 0) == 0) {
        peer_server_name_.assign(name, strnlen(name, size));
      }
    }
  }
  max_dgram_.store(compute_max_datagram());
  if (config_.keep_alive) start_keep_alive();
  state_ev_.notify();
  if (auto h = hooks_.lock()) h->established(shared_from_this());
  return 0;
}

void ConnectionImpl::hold_datagrams(bool held) {
  if (!held) {
    if (std::exchange(held_since_, 0) != 0) {
      ngtcp2_conn_set_keep_alive_timeout(conn_, keep_alive_interval_);
    }
    return;
  }
  // While datagrams wait for the window, a PING goes out once a probe timeout passes without a
  // packet sent or received: its acknowledgement acknowledges or declares lost what is in
  // flight. For the first kSteadyHeldPingTime of the peer's silence a PING goes every probe
  // timeout: on a lossy path a burst of lost PINGs and acknowledgements then costs a few probe
  // timeouts, where doubling waits made five losses in a row three seconds of silence. After
  // that the wait after a packet is the time held beyond it (at least a probe timeout), so the
  // PINGs to a peer that has gone back off, doubling up to kMaxHeldPingInterval; a packet from
  // the peer starts it afresh.
  const std::uint64_t now = now_ns();
  if (held_since_ == 0 || counts_.udp_rx_datagrams != held_rx_) held_since_ = now;
  held_rx_ = counts_.udp_rx_datagrams;
  const std::uint64_t pto = ngtcp2_conn_get_pto(conn_);
  const std::uint64_t held_for = last_sent_ > held_since_ ? last_sent_ - held_since_ : 0;
  const std::uint64_t backed_off =
      held_for > kSteadyHeldPingTime ? held_for - kSteadyHeldPingTime : 0;
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, std::clamp(backed_off, pto, std::max(pto, kMaxHeldPingInterval)));
}

void ConnectionImpl::start_keep_alive() {
  // The idle timeout in force is the smaller of the two ends' (0: that end has none); the
  // peer's is known once its transport parameters are.
  const std::uint64_t local =
      static_cast<std::uint64_t>(config_.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  const ngtcp2_transport_params* remote_params = ngtcp2_conn_get_remote_transport_params(conn_);
  const std::uint64_t remote = remote_params ? remote_params->max_idle_timeout : 0;
  const std::uint64_t idle = local == 0 ? remote : remote == 0 ? local : std::min(local, remote);
  // A third: a PING and its answer have two more thirds to arrive, lost packets resent.
  if (idle != 0) keep_alive_interval_ = std::max<std::uint64_t>(idle / 3, 1);
  if (held_since_ == 0) ngtcp2_conn_set_keep_alive_timeout(conn_, keep_alive_interval_);
}

int ConnectionImpl::on_handshake_confirmed() {
  confirmed_ = true;
  if (pending_close_) {
    asio::post(ex_, [self = shared_from_this()] {
      if (self->pending_close_) {
        auto [code, reason] = *self->pending_close_;
        self->do_app_close(code, reason);
      }
    });
  }
  return 0;
}

int ConnectionImpl::on_recv_datagram(const std::uint8_t* data, std::size_t len) {
  rx_dgrams_.push_back(Bytes::copy_from(std::span(data, len)));
  rx_dgram_bytes_ += len;
  std::uint64_t dropped = 0;
  while (rx_dgram_bytes_ > config_.datagram_receive_buffer && rx_dgrams_.size() > 1) {
    rx_dgram_bytes_ -= rx_dgrams_.front().size();
    rx_dgrams_.pop_front();
    ++dropped;
  }
  ++counts_.datagrams_received;
  counts_.datagrams_unread += dropped;
  dgram_ev_.notify();
  return 0;
}

int ConnectionImpl::on_lost_datagram(std::uint64_t packet) {
  ++counts_.datagrams_lost;
  // The datagrams of one lost packet are reported one after the other, with the packet's
  // number as their id: the packet counts once.
  if (packet != last_lost_datagram_packet_) {
    last_lost_datagram_packet_ = packet;
    ++counts_.lost_packets;
  }
  return 0;
}

int ConnectionImpl::on_get_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  // A repeated id with another sequence number is a protocol violation at the peer: draw
  // until it differs from every current one (the 1-byte space is small).
  std::vector<ngtcp2_cid> current(ngtcp2_conn_get_num_scid(conn_));
  ngtcp2_conn_get_scid(conn_, current.data());
  // The id and its reset token from one draw: one system call.
  std::uint8_t drawn[NGTCP2_MAX_CIDLEN + NGTCP2_STATELESS_RESET_TOKENLEN];
  if (cidlen > NGTCP2_MAX_CIDLEN) return NGTCP2_ERR_CALLBACK_FAILURE;
  for (;;) {
    if (!random_bytes(drawn, cidlen + NGTCP2_STATELESS_RESET_TOKENLEN)) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = cidlen;
    std::memcpy(cid->data, drawn, cidlen);
    bool clash = false;
    for (auto& c : current) clash |= ngtcp2_cid_eq(&c, cid) != 0;
    if (!clash) break;
  }
  std::memcpy(token, drawn + cidlen, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (auto h = hooks_.lock()) h->add_cid(*cid, shared_from_this());
  return 0;
}

int ConnectionImpl::on_remove_cid(const ngtcp2_cid* cid) {
  if (auto h = hooks_.lock()) h->remove_cid(*cid);
  return 0;
}

// ---- connection API ----

asio::awaitable<std::expected<void, ConnectionError>> ConnectionImpl::handshake() {
  auto self = shared_from_this();
  for (;;) {
    if (handshake_done_ && !ended()) co_return std::expected<void, ConnectionError>{};
    if (ended()) co_return std::unexpected(current_error());
    co_await state_ev_.wait();
  }
}

std::expected<void, SendDatagramError> ConnectionImpl::send_datagram(Bytes data) {
  if (ended_flag_) return std::unexpected(SendDatagramError(SendDatagramErrorKind::ConnectionLost));
  // ngtcp2 0.12 asserts on a zero-length datagram frame; an empty datagram carries nothing, so
  // it is dropped here rather than left to every caller.
  if (data.empty()) return {};
  std::size_t max = max_dgram_.load();
  if (max == 0) return std::unexpected(SendDatagramError(SendDatagramErrorKind::UnsupportedByPeer));
  if (data.size() > max) {
    return std::unexpected(SendDatagramError(SendDatagramErrorKind::TooLarge, data.size(), max));
  }
  if (!outbox_.push(std::move(data))) {
    return std::unexpected(SendDatagramError(SendDatagramErrorKind::ConnectionLost));
  }
  // One write for everything queued until it runs, also with a write already on its way.
  if (!write_posted_.exchange(true)) {
    asio::post(ex_, [self = shared_from_this()] { self->write_loop(); });
  }
  return {};
}

std::optional<std::size_t> ConnectionImpl::max_datagram_size() const {
  std::size_t max = max_dgram_.load();
  if (max == 0) return std::nullopt;
  return max;
}

asio::awaitable<std::expected<Bytes, ConnectionError>> ConnectionImpl::read_datagram() {
  auto self = shared_from_this();
  for (;;) {
    if (!rx_dgrams_.empty()) {
      Bytes d = std::move(rx_dgrams_.front());
      rx_dgrams_.pop_front();
      rx_dgram_bytes_ -= d.size();
      co_return d;
    }
    if (ended()) co_return std::unexpected(current_error());
    co_await dgram_ev_.wait();
  }
}

asio::awaitable<ConnectionError> ConnectionImpl::closed() {
  auto self = shared_from_this();
  while (!error_) co_await state_ev_.wait();
  co_return *error_;
}

}  // namespace ruvo_common::quic::detail
