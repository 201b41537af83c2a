/*
 * Connects a QUIC client to a host and port. It takes a literal address as is, or resolves the
 * name, then interleaves IPv4 and IPv6 results and starts one attempt per address, each starting
 * 50 ms after the previous one. The attempts share a Race object: each completion handler records
 * its result and wakes the waiting loop. The first success wins, and the earliest position wins a
 * tie; the other attempts get a terminal cancellation. If every attempt fails, the last failure is
 * returned. quic_connect_within runs the whole connect against a timer.
 */
#include <gnutls/gnutls.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/quic/connect.hpp>
#include <ruvo_common/task.hpp>

#include "quic/conn_impl.hpp"
#include "tls_session.hpp"

namespace ruvo_common::quic::connect {

namespace {

constexpr std::string_view kTarget = "ruvo_common::quic::connect";
// Attempt i waits i times this spacing before it starts, so with three addresses the third attempt
// (index 2) starts 100 ms after the first.
constexpr auto kAttemptSpacing = std::chrono::milliseconds(50);

using udp = asio::ip::udp;
using Attempt = std::expected<Connection, ConnectError>;

// A non-zero ec means the lookup failed. addrs can still be empty when ec is clear, and
// quic_connect_addresses checks for that.
struct Resolved {
  std::error_code ec;
  std::vector<udp::endpoint> addrs;
};

// Resolution runs on Asio's resolver thread; waiting for it stays cancellable (the resolver
// itself has no per-operation cancellation).
asio::awaitable<Resolved> resolve(const std::string& host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  // A numeric address skips the resolver entirely. The caller strips brackets first, so "[::1]"
  // reaches here as "::1" and parses.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return Resolved{{}, {udp::endpoint(literal, port)}};
  // The state is shared with the completion handler so it outlives this coroutine if the wait is
  // cancelled. The handler fills result before it sets finished and notifies, so result is
  // complete once finished is seen.
  struct State {
    explicit State(const asio::any_io_executor& ex) : resolver(ex), done(ex) {}
    udp::resolver resolver;
    detail::Event done;
    bool finished = false;
    Resolved result;
  };
  auto st = std::make_shared<State>(ex);
  st->resolver.async_resolve(host, std::to_string(port),
                             [st](std::error_code e, udp::resolver::results_type results) {
                               st->result.ec = e;
                               for (auto& r : results) st->result.addrs.push_back(r.endpoint());
                               st->finished = true;
                               st->done.notify();
                             });
  try {
    while (!st->finished) co_await st->done.wait();
  } catch (...) {
    // Cancelling the resolver makes its handler run with an error, which drops the last reference
    // to the state. The exception is then rethrown to the caller.
    st->resolver.cancel();
    throw;
  }
  co_return st->result;
}

// Each vector is indexed by address position. results[i] stays empty if attempt i ended by
// exception, including cancellation. failure_order lists the failed positions in the order they
// completed.
struct Race {
  Race(const asio::any_io_executor& ex, std::size_t n)
      : done(ex), signals(n), results(n), finished(n, false) {}
  detail::Event done;
  std::vector<asio::cancellation_signal> signals;
  std::vector<std::optional<Attempt>> results;
  std::vector<bool> finished;
  std::vector<std::size_t> failure_order;

  // Passing a keep equal to signals.size() matches no index, so every unfinished attempt is
  // cancelled. Attempts that have finished are skipped.
  void cancel_others(std::size_t keep) {
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (i != keep && !finished[i]) signals[i].emit(asio::cancellation_type::terminal);
    }
  }
};

// "[::1]" becomes "::1" and "[]" becomes an empty string. Any other input is returned unchanged.
std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

std::string_view kind_name(ConnectErrorKind kind) {
  switch (kind) {
    // clang-format off
    case ConnectErrorKind::QuicConnect: return "QuicConnect";
    case ConnectErrorKind::QuicConnection: return "QuicConnection";
    case ConnectErrorKind::QuicCipherSuite: return "QuicCipherSuite";
    case ConnectErrorKind::WebTransport: return "WebTransport";
    case ConnectErrorKind::TlsHandshake: return "TlsHandshake";
    case ConnectErrorKind::InvalidServerName: return "InvalidServerName";
    case ConnectErrorKind::IO: return "IO";
    case ConnectErrorKind::InvalidPath: return "InvalidPath";
      // clang-format on
  }
  // Reached only for a value outside the listed enumerators.
  return "Unknown";
}

std::string ConnectError::debug_text() const {
  // The text is formatted with {:?}, so it appears quoted, as in IO("...").
  return fmt::format("{}({:?})", kind_name(kind()), text());
}

[[nodiscard]] std::expected<ClientConfig, ConnectError> build_client_config(
    bool allow_invalid_certificates, bool allow_invalid_hostnames) {
  // The TLS 1.3 cipher suites QUIC can use must be there.
  static const bool usable = [] {
    gnutls_priority_t p = nullptr;
    bool ok = gnutls_priority_init(&p, tls::detail::kQuicPriority, nullptr) == 0;
    if (p) gnutls_priority_deinit(p);
    return ok;
  }();
  if (!usable)
    return std::unexpected(
        ConnectError(ConnectErrorKind::QuicCipherSuite, "no initial cipher suite found"));
  ClientConfig config;
  config.tls = tls::tls_client_config({"h3"}, allow_invalid_certificates, allow_invalid_hostnames);
  config.transport.max_concurrent_uni_streams = 20;
  // A room may be quiet for long (a listener, a bot, push-to-talk between talks): without
  // traffic the idle timeout would end its connection, and the room with its peer ids.
  config.transport.keep_alive = true;
  return config;
}

// Puts IPv4 at even positions and IPv6 at odd ones by swapping the next address of the wanted
// family forward. Once no such address remains, it stops and leaves the rest where they are. For
// example [v6a, v6b, v4a, v6c] becomes [v4a, v6b, v6a, v6c]: at i=2 no IPv4 is left, so the loop
// breaks. The swaps can reorder addresses of the same family.
std::vector<udp::endpoint> reorder_addresses(std::vector<udp::endpoint> addrs) {
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    bool want_v4 = i % 2 == 0;
    if (addrs[i].address().is_v4() == want_v4) continue;
    std::size_t j = i + 1;
    while (j < addrs.size() && addrs[j].address().is_v4() != want_v4) ++j;
    if (j == addrs.size()) break;
    std::swap(addrs[i], addrs[j]);
  }
  return addrs;
}

std::string format_address(const udp::endpoint& addr) {
  if (addr.address().is_v6())
    return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

std::string format_addresses(const std::vector<udp::endpoint>& addrs) {
  std::string out;
  for (auto& a : addrs) {
    if (!out.empty()) out += ", ";
    out += format_address(a);
  }
  return out;
}

// Each attempt gets its own socket of the target's family. Any failure to open, bind or read the
// local endpoint becomes an IO error before QUIC starts. A handshake failure is mapped to
// TlsHandshake when it carries a TLS alert, and to QuicConnection otherwise.
asio::awaitable<Attempt> quic_try_connect(udp::endpoint address, std::string host,
                                          std::shared_ptr<const ClientConfig> config) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  std::error_code ec;
  socket.open(address.protocol(), ec);
  // Port 0 lets the operating system pick an ephemeral local port.
  if (!ec) socket.bind(udp::endpoint(address.protocol(), 0), ec);
  udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) co_return std::unexpected(ConnectError(ConnectErrorKind::IO, ec.message()));
  log::trace(kTarget, "created endpoint with local address {}", format_address(local));
  auto conn = start_client(std::move(socket), address, host, *config);
  if (!conn)
    co_return std::unexpected(ConnectError(ConnectErrorKind::QuicConnect, conn.error().text()));
  auto done = co_await conn->handshake();
  if (!done) {
    if (done.error().is_tls_alert())
      co_return std::unexpected(ConnectError::tls_handshake(done.error().reason()));
    co_return std::unexpected(ConnectError::quic_connection(done.error()));
  }
  co_return std::move(*conn);
}

asio::awaitable<Attempt> quic_try_address(std::size_t index, udp::endpoint address,
                                          std::string host,
                                          std::shared_ptr<const ClientConfig> config) {
  if (index > 0) {
    // If the race is cancelled during this delay, the attempt ends before any socket is created.
    asio::steady_timer delay(co_await asio::this_coro::executor, kAttemptSpacing * index);
    co_await delay.async_wait(asio::use_awaitable);
  }
  log::trace(kTarget, "trying to establish connection to '{}' at {}", host,
             format_address(address));
  auto result = co_await quic_try_connect(address, host, config);
  if (result) {
    log::trace(kTarget, "established connection to '{}' at {}", host, format_address(address));
  } else {
    log::trace(kTarget, "connecting to '{}' at {} failed; {}", host, format_address(address),
               result.error().text());
  }
  co_return result;
}

asio::awaitable<Attempt> quic_connect(std::string host, std::uint16_t port,
                                      std::optional<ConnectOptions> options) {
  // A missing options value means default options. Config errors are returned before any name
  // resolution.
  auto o = options.value_or(ConnectOptions{});
  auto config = build_client_config(o.allow_invalid_certificates, o.allow_invalid_hostnames);
  if (!config) co_return std::unexpected(config.error());
  co_return co_await quic_connect(std::move(host), port, std::move(*config));
}

asio::awaitable<Attempt> quic_connect(std::string host, std::uint16_t port, ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  log::trace(kTarget, "trying to resolve '{}:{}'", host, port);
  host = strip_brackets(std::move(host));
  auto resolved = co_await resolve(host, port);
  if (resolved.ec) {
    co_return std::unexpected(
        ConnectError(ConnectErrorKind::InvalidServerName,
                     "failed to lookup address information: " + resolved.ec.message()));
  }
  auto addrs = reorder_addresses(std::move(resolved.addrs));
  log::trace(kTarget, "resolved '{}' to {}", host, format_addresses(addrs));

  co_return co_await quic_connect_addresses(std::move(addrs), std::move(host), std::move(config));
}

// An empty address list fails at once. Otherwise the attempts run concurrently on this executor,
// and all of them share one immutable config through a shared_ptr.
asio::awaitable<Attempt> quic_connect_addresses(std::vector<udp::endpoint> addrs, std::string host,
                                                ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  if (addrs.empty()) {
    co_return std::unexpected(ConnectError(ConnectErrorKind::InvalidServerName,
                                           "failed to lookup address information: no address"));
  }
  auto shared_config = std::make_shared<const ClientConfig>(std::move(config));
  auto race = std::make_shared<Race>(ex, addrs.size());
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    asio::co_spawn(ex, quic_try_address(i, addrs[i], host, shared_config),
                   asio::bind_cancellation_slot(
                       race->signals[i].slot(), [race, i](std::exception_ptr e, Attempt result) {
                         race->finished[i] = true;
                         if (e && !task::is_cancellation(e)) {
                           log::error(kTarget, "connection attempt {} failed: {}", i,
                                      task::describe(e));
                         }
                         if (!e) {
                           if (!result) race->failure_order.push_back(i);
                           race->results[i].emplace(std::move(result));
                         }
                         race->done.notify();
                       }));
  }
  try {
    for (;;) {
      // After every wake the whole list is rescanned, so a success at a lower index is taken first
      // even if it completed later.
      for (std::size_t i = 0; i < addrs.size(); ++i) {  // the earlier position wins a tie
        if (race->results[i] && race->results[i]->has_value()) {
          race->cancel_others(i);
          co_return std::move(*race->results[i]);
        }
      }
      if (std::all_of(race->finished.begin(), race->finished.end(), [](bool f) { return f; })) {
        // An empty failure_order here means every attempt ended by exception, so the result is the
        // generic "aborted" error.
        if (race->failure_order.empty()) {
          co_return std::unexpected(ConnectError(ConnectErrorKind::QuicConnection, "aborted"));
        }
        co_return std::move(*race->results[race->failure_order.back()]);  // the last to fail
      }
      co_await race->done.wait();
    }
  } catch (...) {
    // Any exception, including the caller's own cancellation, stops every attempt still running
    // before it propagates.
    race->cancel_others(addrs.size());  // the caller gave up: drop every attempt
    throw;
  }
}

asio::awaitable<Attempt> quic_connect_within(std::string host, std::uint16_t port,
                                             ClientConfig config, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator waits for whichever finishes first and cancels the other. Index 1 means the
  // timer fired first, so the connect was abandoned and a timeout is reported.
  auto outcome = co_await (quic_connect(std::move(host), port, std::move(config)) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::unexpected(ConnectError::timed_out());
  co_return std::move(std::get<0>(outcome));
}

}  // namespace ruvo_common::quic::connect
