/*
 * Bare QUIC client built on ngtcp2 and GnuTLS over a connected, nonblocking IPv4 loopback UDP
 * socket. Client::connect makes the socket, the Conn that holds the ngtcp2 connection and the
 * GnuTLS session, and the TLS settings, then drives the handshake through run_until. run_until is
 * the only event loop: it writes, then alternates ppoll on the socket with timer expiry until a
 * condition holds, the connection is over or a deadline passes. send_datagram, recv_datagram and
 * send_stream put work on the Conn and reuse that loop, so they need a Client that connect
 * returned.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "raw_batch.hpp"
#include "raw_detail.hpp"

namespace vesk_bench::raw {

namespace {

// The client mostly takes in ACKs: a few per wake-up.
constexpr std::size_t kReceiveBatch = 16;

gnutls_certificate_credentials_t client_credentials(const std::string& ca_file) {
  // One credentials object per trust file for the process, as a long-lived client keeps it.
  static std::string loaded;
  static gnutls_certificate_credentials_t cred = nullptr;
  // A call with the same file as the last one returns the cached object; any other file frees it
  // and loads the new one.
  if (cred && loaded == ca_file) return cred;
  if (cred) gnutls_certificate_free_credentials(cred);
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_certificate_set_x509_trust_file(cred, ca_file.c_str(), GNUTLS_X509_FMT_PEM);
  loaded = ca_file;
  return cred;
}

}  // namespace

std::unique_ptr<Client> Client::connect(std::uint16_t port, const std::string& ca_file,
                                        Options options, std::chrono::milliseconds timeout) {
  std::unique_ptr<Client> c(new Client);
  c->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return nullptr;
  // With batching, receiving goes through a 16-message ReceiveBatch with GRO; without it, a single
  // 64 KiB buffer takes one datagram per recv, which is room for any UDP payload.
  if (options.batching) {
    tune_receive(c->fd_);
    c->rx_ = std::make_unique<ReceiveBatch>(kReceiveBatch);
  } else {
    c->rbuf_.resize(65536);
  }
  sockaddr_storage local{}, remote{};
  auto* r = reinterpret_cast<sockaddr_in*>(&remote);
  r->sin_family = AF_INET;
  r->sin_port = htons(port);
  r->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting fixes the peer, so recv needs no source address; on failure the returned nullptr
  // destroys the Client, and its destructor closes fd_.
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(r), sizeof *r) != 0) return nullptr;
  socklen_t local_len = sizeof local;
  ::getsockname(c->fd_, reinterpret_cast<sockaddr*>(&local), &local_len);
  // The remote length is sizeof(sockaddr_in) because only the IPv4 fields of the storage are
  // filled in.
  c->conn_ = std::make_unique<Conn>(c->fd_, local, local_len, remote, sizeof(sockaddr_in), options);
  Conn& k = *c->conn_;

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  scid.datalen = 1;
  (void)getrandom(dcid.data, dcid.datalen, 0);
  (void)getrandom(scid.data, scid.datalen, 0);
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.handshake_timeout = 10 * NGTCP2_SECONDS;
  ngtcp2_transport_params p;
  detail::params(p);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&k.local), k.local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&k.remote), k.remote_len},
                   nullptr};
  ngtcp2_callbacks cb = detail::callbacks(true);
  if (ngtcp2_conn_client_new(&k.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                             nullptr, &k) != 0) {
    return nullptr;
  }
  gnutls_init(&k.tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  gnutls_priority_set_direct(k.tls, detail::kPriority, nullptr);
  ngtcp2_crypto_gnutls_configure_client_session(k.tls);
  k.ref = {detail::get_conn, &k};
  gnutls_session_set_ptr(k.tls, &k.ref);
  gnutls_session_set_keylog_function(k.tls, detail::keylog_noop);
  gnutls_credentials_set(k.tls, GNUTLS_CRD_CERTIFICATE, client_credentials(ca_file));
  gnutls_session_set_verify_cert(k.tls, "localhost", 0);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(k.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  gnutls_server_name_set(k.tls, GNUTLS_NAME_DNS, "localhost", 9);
  ngtcp2_conn_set_tls_native_handle(k.conn, k.tls);

  // The deadline is in nanoseconds: a 10000 ms timeout lands 10'000'000'000 ns after now.
  auto deadline = now_ns() + static_cast<std::uint64_t>(timeout.count()) * 1'000'000u;
  if (!c->run_until([&] { return k.handshake_done; }, deadline)) return nullptr;
  return c;
}

// The connection is closed before the descriptor, since Conn was given fd_.
Client::~Client() {
  close();
  if (fd_ >= 0) ::close(fd_);
}

void Client::close() {
  if (conn_) conn_->close();
}

// The batched path repeats until a receive returns fewer messages than capacity(), which means the
// socket is drained. The plain path repeats recv until it fails, as it does on an empty
// nonblocking socket. Either way a single write follows all the packets read, and a failed read
// returns without writing.
void Client::on_readable() {
  if (rx_) {
    for (;;) {
      bool alive = true;
      std::size_t got = rx_->receive(
          fd_, [&](const std::uint8_t* data, std::size_t n, const sockaddr_storage&, socklen_t) {
            if (alive && n > 0) alive = conn_->read(data, n);
          });
      if (!alive) return;
      if (got < rx_->capacity()) break;
    }
    conn_->write();
    return;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, rbuf_.data(), rbuf_.size(), 0);
    if (n < 0) break;
    if (n > 0 && !conn_->read(rbuf_.data(), static_cast<std::size_t>(n))) return;
  }
  conn_->write();
}

void Client::on_expiry() {
  if (now_ns() >= conn_->expiry()) conn_->expire();
}

// done() is checked before over and the deadline, so a condition that already holds returns true.
// The wait runs to the sooner of the deadline and the timer: with now at 1.0 s, expiry at 1.25 s
// and the deadline at 11 s, ppoll waits 250 ms.
bool Client::run_until(const std::function<bool()>& done, std::uint64_t deadline) {
  conn_->write();
  for (;;) {
    if (done()) return true;
    if (conn_->over) return false;
    std::uint64_t now = now_ns();
    if (now >= deadline) return false;
    std::uint64_t until = std::min(deadline, conn_->expiry());
    std::uint64_t wait = until > now ? until - now : 0;
    timespec ts{static_cast<time_t>(wait / 1'000'000'000u),
                static_cast<long>(wait % 1'000'000'000u)};
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::ppoll(&pfd, 1, &ts, nullptr);
    if (ready > 0) on_readable();
    on_expiry();
  }
}

// The payload is queued and written at once; nothing waits for it to be acknowledged.
void Client::send_datagram(std::span<const std::uint8_t> data) {
  conn_->tx_dgrams.emplace_back(data.begin(), data.end());
  conn_->write();
}

std::optional<std::vector<std::uint8_t>> Client::recv_datagram(std::chrono::milliseconds timeout) {
  auto deadline = now_ns() + static_cast<std::uint64_t>(timeout.count()) * 1'000'000u;
  if (!run_until([&] { return !conn_->rx_dgrams.empty(); }, deadline)) return std::nullopt;
  auto d = std::move(conn_->rx_dgrams.front());
  conn_->rx_dgrams.pop_front();
  return d;
}

// The stream state is reset for each call, and stream_id goes back to -1 whether or not the
// acknowledgement arrived in time.
bool Client::send_stream(std::uint64_t total, std::chrono::milliseconds timeout) {
  Conn& k = *conn_;
  if (ngtcp2_conn_open_uni_stream(k.conn, &k.stream_id, nullptr) != 0) return false;
  k.stream_total = total;
  k.stream_written = 0;
  k.stream_fin_sent = k.stream_blocked = k.stream_acked = false;
  auto deadline = now_ns() + static_cast<std::uint64_t>(timeout.count()) * 1'000'000u;
  bool ok = run_until([&] { return k.stream_acked; }, deadline);
  k.stream_id = -1;
  return ok;
}

}  // namespace vesk_bench::raw
