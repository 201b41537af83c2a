#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <ruvo_common/quic/server.hpp>
#include <ruvo_common/task.hpp>
#include <string_view>
#include <unordered_map>

#include "quic/conn_impl.hpp"

namespace ruvo_common::quic {

using detail::ConnectionImpl;

namespace {
constexpr std::size_t kServerCidLen = 8;
constexpr int kServerReceiveBuffer = 4 << 20;
constexpr std::size_t kReadBudget = 128;
// A connection id as the routing key: its bytes inline, so routing a packet allocates nothing.
struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::uint8_t len = 0;
  bool operator==(const CidKey& o) const {
    return len == o.len && std::equal(bytes.begin(), bytes.begin() + len, o.bytes.begin());
  }
};
struct CidHash {
  std::size_t operator()(const CidKey& k) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.len));
  }
};
// Ids come from ngtcp2's parsers, which refuse any longer than NGTCP2_MAX_CIDLEN.
CidKey cid_key(const std::uint8_t* data, std::size_t len) {
  CidKey k;
  k.len = static_cast<std::uint8_t>(std::min<std::size_t>(len, k.bytes.size()));
  std::copy_n(data, k.len, k.bytes.begin());
  return k;
}
}  // namespace

struct Server::Core : detail::ServerHooks, std::enable_shared_from_this<Server::Core> {
  Core(asio::any_io_executor ex, std::shared_ptr<asio::ip::udp::socket> socket,
       TransportConfig transport, std::size_t rx_slot)
      : ex(ex),
        socket(std::move(socket)),
        transport(transport),
        accept_ev(ex),
        rx(kReceiveBatch, rx_slot) {}
  ~Core() override {
    if (tls.creds) gnutls_certificate_free_credentials(tls.creds);
  }

  void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionImpl>& conn) override {
    by_cid[cid_key(cid.data, cid.datalen)] = conn;
  }
  void remove_cid(const ngtcp2_cid& cid) override { by_cid.erase(cid_key(cid.data, cid.datalen)); }
  void established(const std::shared_ptr<ConnectionImpl>& conn) override {
    ready.push_back(conn);
    accept_ev.notify();
  }
  void terminated(ConnectionImpl& conn) override {
    std::erase_if(by_cid, [&](auto& kv) { return kv.second.get() == &conn; });
  }

  asio::awaitable<void> receive_loop() {
    auto self = shared_from_this();
    while (!closed) {
      std::error_code ec;
      co_await socket->async_wait(asio::ip::udp::socket::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (closed || (ec && ec != asio::error::operation_aborted)) break;
      // A short batch says the socket is drained: no read ends in EAGAIN. What is left after
      // the last round waits for the next wake-up (asio re-arms the descriptor on every wait).
      // Reads stop after a budget of datagrams so that writes (ACKs above all) are not held
      // back behind a long queue; a GRO message may hold dozens.
      const std::size_t batch = transport.udp_batching ? rx.capacity() : 1;
      for (std::size_t fed = 0; fed < kReadBudget && !closed;) {
        std::size_t n = rx.receive(socket->native_handle(), ec, batch);
        fed += n;
        for (std::size_t i = 0; i < n; ++i) {  // a GRO message comes as its datagrams
          auto data = rx.data(i);
          // An empty datagram is no QUIC packet (ngtcp2 asserts on one); a truncated one is
          // longer than any packet we let a peer send.
          if (data.empty() || rx.truncated(i)) continue;
          auto from = rx.from(i);
          auto conn = route(data.data(), data.size(), from);
          if (!conn) continue;
          conn->feed(data.data(), data.size(), from);
          if (std::find(touched.begin(), touched.end(), conn) == touched.end()) {
            touched.push_back(conn);
          }
        }
        if (rx.drained()) break;
      }
      for (auto& c : touched) c->reads_done();
      touched.clear();
    }
  }

  std::shared_ptr<ConnectionImpl> route(const std::uint8_t* data, std::size_t n,
                                        const asio::ip::udp::endpoint& from) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kServerCidLen) != 0) return nullptr;
    auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != by_cid.end()) return it->second;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0) return nullptr;  // not a new client's Initial
    auto conn = std::make_shared<ConnectionImpl>(ex, ConnectionImpl::Role::Server, socket, local,
                                                 from, transport);
    if (!conn->init_server(hd, tls, weak_from_this())) return nullptr;
    // The client's first Initials carry the id it chose until it learns ours.
    by_cid[cid_key(hd.dcid.data, hd.dcid.datalen)] = conn;
    if (on_new_connection) on_new_connection(from);
    conn->start();
    return conn;
  }

  void shut() {
    if (closed) return;
    closed = true;
    std::error_code ec;
    socket->close(ec);
    accept_ev.notify();
  }

  asio::any_io_executor ex;
  std::shared_ptr<asio::ip::udp::socket> socket;
  asio::ip::udp::endpoint local;
  TransportConfig transport;
  std::function<void(const asio::ip::udp::endpoint&)> on_new_connection;
  detail::ServerTls tls;
  std::unordered_map<CidKey, std::shared_ptr<ConnectionImpl>, CidHash> by_cid;
  std::deque<std::shared_ptr<ConnectionImpl>> ready;
  detail::Event accept_ev;
  bool closed = false;
  static constexpr std::size_t kReceiveBatch = 32;
  detail::UdpReceiveBatch rx;
  std::vector<std::shared_ptr<ConnectionImpl>> touched;  // fed in this round, to write
};

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Server::~Server() { close(); }

std::expected<std::shared_ptr<Server>, std::string> Server::bind(
    asio::any_io_executor ex, const asio::ip::udp::endpoint& local, const ServerConfig& config) {
  auto socket = std::make_shared<asio::ip::udp::socket>(ex);
  std::error_code ec;
  socket->open(local.protocol(), ec);
  if (!ec) socket->bind(local, ec);
  if (!ec) socket->non_blocking(true, ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot bind {}: {}", local.address().to_string(), ec.message()));
  std::size_t rx_slot = detail::kMaxUdpPayload;
  if (config.transport.udp_batching) {
    // One socket takes in every client's packets: the default buffer holds about one GSO
    // burst once cut into packets, and drops the rest of a few clients' bursts. Best effort:
    // the kernel caps it at net.core.rmem_max.
    std::error_code ignored;
    socket->set_option(asio::socket_base::receive_buffer_size(kServerReceiveBuffer), ignored);
    // With GRO a burst arrives as one message; slots must then hold a whole GSO send.
    if (detail::enable_gro(socket->native_handle())) rx_slot = detail::kMaxGroMessage;
  }
  auto core = std::make_shared<Core>(ex, socket, config.transport, rx_slot);
  core->local = socket->local_endpoint();
  core->tls.alpn = config.alpn;
  core->on_new_connection = config.on_new_connection;
  if (gnutls_certificate_allocate_credentials(&core->tls.creds) != 0) {
    return std::unexpected("cannot allocate credentials");
  }
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(config.cert_pem.data())),
                      static_cast<unsigned>(config.cert_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(config.key_pem.data())),
                     static_cast<unsigned>(config.key_pem.size())};
  int rv = gnutls_certificate_set_x509_key_mem2(core->tls.creds, &cert, &key, GNUTLS_X509_FMT_PEM,
                                                nullptr, 0);
  if (rv < 0)
    return std::unexpected(fmt::format("bad certificate or key: {}", gnutls_strerror(rv)));
  // Without its receive loop the server hears nothing more: stop accepting.
  task::spawn(
      ex, "quic server receive loop", [core] { return core->receive_loop(); },
      [weak = std::weak_ptr<Core>(core)](std::exception_ptr) {
        if (auto c = weak.lock()) c->shut();
      });
  return std::make_shared<Server>(core);
}

asio::ip::udp::endpoint Server::local_endpoint() const { return core_->local; }

asio::awaitable<std::optional<Connection>> Server::accept() {
  auto core = core_;
  for (;;) {
    while (!core->ready.empty()) {
      auto impl = core->ready.front();
      core->ready.pop_front();
      if (impl->state() == ConnectionImpl::State::Terminated) continue;
      co_return ConnectionImpl::wrap(std::make_shared<detail::ConnectionHandle>(impl));
    }
    if (core->closed) co_return std::nullopt;
    co_await core->accept_ev.wait();
  }
}

void Server::close() { core_->shut(); }

}  // namespace ruvo_common::quic
