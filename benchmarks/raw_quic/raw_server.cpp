/*
 * Runs the raw QUIC server in a forked child. spawn binds a nonblocking loopback UDP socket,
 * forks, and the child loads the certificate and runs Loop forever while the parent keeps the pid
 * and port. Loop waits in ppoll for the socket or the earliest connection timer, routes each
 * packet by destination connection id to its Conn or accepts a new one, writes once per touched
 * Conn after the reads, fires due timers, then drops ended connections. All connections share the
 * one socket; by_cid_ maps every id a Conn issued to it, and conns_ owns it.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_map>

#include "raw_batch.hpp"
#include "raw_detail.hpp"

namespace vesk_bench::raw {

namespace {

// Length of every id the server issues; short-header packets carry no id length, so decoding needs
// it given.
constexpr std::size_t kServerCidLen = 8;

std::string key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Runs after the ClientHello is processed and fails the handshake when no ALPN protocol was
// agreed.
int alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  return gnutls_alpn_get_selected_protocol(session, &selected) == 0
             ? 0
             : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

// The child's whole life: one socket, every connection on it, until the parent goes.
class Loop {
 public:
  // Reads back the bound address once; every Conn's path uses it as the local end.
  Loop(int fd, gnutls_certificate_credentials_t cred, Options options)
      : fd_(fd), cred_(cred), options_(options) {
    socklen_t len = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
    local_len_ = len;
  }

  [[noreturn]] void run() {
    constexpr unsigned kBatch = 32;
    // Batched: whole GSO sends per message (GRO). Plain: one recvfrom per packet.
    std::optional<ReceiveBatch> batch;
    if (options_.batching) {
      tune_receive(fd_);
      batch.emplace(kBatch);
    }
    std::vector<std::uint8_t> buf(65536);
    sockaddr_storage from{};
    std::vector<Conn*> touched;
    for (;;) {
      // The earliest expiry of all connections; UINT64_MAX, with no connections or timers, makes
      // ppoll wait with no timeout.
      std::uint64_t now = now_ns(), until = UINT64_MAX;
      for (auto& [c, conn] : conns_) until = std::min(until, conn->expiry());
      pollfd pfd{fd_, POLLIN, 0};
      timespec ts{};
      timespec* tsp = nullptr;
      if (until != UINT64_MAX) {
        // A timer already due gives a zero wait, so ppoll only polls.
        std::uint64_t wait = until > now ? until - now : 0;
        ts = {static_cast<time_t>(wait / 1'000'000'000u), static_cast<long>(wait % 1'000'000'000u)};
        tsp = &ts;
      }
      if (::ppoll(&pfd, 1, tsp, nullptr) > 0) {
        touched.clear();
        // Up to 4 rounds of 32 reads per wakeup; a round that comes back short means the socket is
        // drained.
        for (int round = 0; round < 4; ++round) {
          if (batch) {
            std::size_t got = batch->receive(
                fd_, [&](const std::uint8_t* data, std::size_t n, const sockaddr_storage& peer,
                         socklen_t peer_len) { feed(data, n, peer, peer_len, touched); });
            if (got < batch->capacity()) break;
          } else {
            bool drained = false;
            for (unsigned i = 0; i < kBatch; ++i) {
              socklen_t flen = sizeof from;
              ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &flen);
              if (n < 0) {
                drained = true;
                break;
              }
              feed(buf.data(), static_cast<std::size_t>(n), from, flen, touched);
            }
            if (drained) break;
          }
        }
        // Written once every packet read is handled: answers ride with the ACKs.
        for (Conn* c : touched) c->write();
      }
      // Timers run after every wakeup, readable or not; expire() itself sends what a timer
      // produced.
      now = now_ns();
      for (auto& [c, conn] : conns_) {
        if (now >= conn->expiry()) conn->expire();
      }
      reap();
    }
  }

 private:
  // Routes by destination connection id; empty packets and ones whose header does not decode are
  // dropped. An unknown id may be a new client's first packet.
  void feed(const std::uint8_t* data, std::size_t n, const sockaddr_storage& from,
            socklen_t from_len, std::vector<Conn*>& touched) {
    if (n == 0) return;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kServerCidLen) != 0) return;
    Conn* conn = nullptr;
    if (auto it = by_cid_.find(key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
      conn = it->second;
    } else {
      conn = accept(data, n, from, from_len);
      if (!conn) return;
    }
    conn->read(data, n);
    // Each Conn is listed once, so it is written once per wakeup however many of its packets
    // arrived.
    if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
  }

  Conn* accept(const std::uint8_t* data, std::size_t n, const sockaddr_storage& from,
               socklen_t from_len) {
    ngtcp2_pkt_hd hd;
    // Only a packet ngtcp2_accept takes as a client's opening packet creates a Conn; anything else
    // with an unknown id is dropped.
    if (ngtcp2_accept(&hd, data, n) != 0) return nullptr;
    auto owned = std::make_unique<Conn>(fd_, local_, local_len_, from, from_len, options_);
    Conn* c = owned.get();
    c->server = true;
    c->echo = true;
    ngtcp2_cid scid{};
    scid.datalen = kServerCidLen;
    (void)getrandom(scid.data, scid.datalen, 0);
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ns();
    s.handshake_timeout = 10 * NGTCP2_SECONDS;
    ngtcp2_transport_params p;
    detail::params(p);
    // The client's chosen destination id goes back to it in the transport parameters.
    p.original_dcid = hd.dcid;
    p.stateless_reset_token_present = 1;
    (void)getrandom(p.stateless_reset_token, sizeof p.stateless_reset_token, 0);
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local), c->local_len},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote), c->remote_len},
                     nullptr};
    ngtcp2_callbacks cb = detail::callbacks(false);
    // Every further id ngtcp2 asks for is routed here as well.
    c->on_new_cid = [this, c](const ngtcp2_cid& cid) { by_cid_[key(cid.data, cid.datalen)] = c; };
    // On failure the new Conn is freed with owned and the packet is dropped.
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr,
                               c) != 0) {
      return nullptr;
    }
    gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_priority_set_direct(c->tls, detail::kPriority, nullptr);
    ngtcp2_crypto_gnutls_configure_server_session(c->tls);
    // Links the TLS session back to this Conn so the crypto callbacks reach its ngtcp2 connection.
    c->ref = {detail::get_conn, c};
    gnutls_session_set_ptr(c->tls, &c->ref);
    gnutls_session_set_keylog_function(c->tls, detail::keylog_noop);
    gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_handshake_set_hook_function(c->tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       alpn_hook);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    by_cid_[key(scid.data, scid.datalen)] = c;
    // The client's first destination id routes here too, since its packets keep carrying it until
    // it learns the server's id.
    by_cid_[key(hd.dcid.data, hd.dcid.datalen)] = c;
    conns_.emplace(c, std::move(owned));
    return c;
  }

  // Ended connections (closed by the peer, idle, failed) go at once: the baseline keeps no
  // draining period.
  void reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (!it->second->over) {
        ++it;
        continue;
      }
      Conn* c = it->first;
      // Every id routed to the Conn is removed before the Conn is freed, so no route points at a
      // freed Conn.
      std::erase_if(by_cid_, [c](auto& kv) { return kv.second == c; });
      it = conns_.erase(it);
    }
  }

  int fd_;
  gnutls_certificate_credentials_t cred_;
  Options options_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  std::unordered_map<std::string, Conn*> by_cid_;
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
};

}  // namespace

// The socket is bound before forking so the parent learns the port and the child inherits the
// socket; the parent then closes its copy.
std::unique_ptr<Server> Server::spawn(const std::string& cert_file, const std::string& key_file,
                                      Options options) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<Server> s(new Server);
  s->port_ = ntohs(addr.sin_port);
  s->pid_ = ::fork();
  if (s->pid_ < 0) {
    ::close(fd);
    return nullptr;
  }
  if (s->pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    gnutls_certificate_credentials_t cred;
    gnutls_certificate_allocate_credentials(&cred);
    if (gnutls_certificate_set_x509_key_file(cred, cert_file.c_str(), key_file.c_str(),
                                             GNUTLS_X509_FMT_PEM) < 0) {
      std::fprintf(stderr, "raw server: cannot load %s / %s\n", cert_file.c_str(),
                   key_file.c_str());
      ::_exit(2);
    }
    // run never returns; the child only ends by a signal.
    Loop(fd, cred, options).run();
  }
  ::close(fd);
  return s;
}

// SIGKILL then waitpid, so the child is gone and reaped when the Server is destroyed.
Server::~Server() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Sums the first schedstat field, time spent on CPU in ns, over every thread; a thread whose file
// cannot be read adds nothing, and a missing process gives 0.
double process_cpu_seconds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      std::uint64_t run_ns = 0;
      if (in >> run_ns) total += static_cast<double>(run_ns) / 1e9;
    }
    ::closedir(d);
  }
  return total;
}

}  // namespace vesk_bench::raw
