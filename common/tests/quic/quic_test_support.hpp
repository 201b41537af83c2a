// Helpers for network tests of the QUIC layer: run a coroutine on a test's io_context with a
// deadline, and connect a client to the loopback server.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <ruvo_common/quic/client.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/tls.hpp>
#include <string>
#include <vesk_testing/run_coroutine.hpp>
#include <vesk_testing/test_server.hpp>

namespace ruvo_common::quic::testing {

// Runs `aw` to completion or until `timeout`; nullopt on timeout (the coroutine is then
// abandoned with the io_context).
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> aw,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return vesk_testing::run_coroutine(io, std::move(aw), timeout);
}

inline void run_void(asio::io_context& io, asio::awaitable<void> aw,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto wrapped = [](asio::awaitable<void> a) -> asio::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  };
  run(io, wrapped(std::move(aw)), timeout);
}

// Waits for a server event while the client's io_context keeps running (its connections
// must go on sending while the test waits).
inline std::optional<vesk_testing::json> pump_event(
    asio::io_context& io, vesk_testing::TestServer& server, const std::string& name,
    std::chrono::milliseconds timeout = std::chrono::seconds(10),
    std::function<bool(const vesk_testing::json&)> filter = {}) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
    if (auto ev = server.wait_event(name, std::chrono::milliseconds(0), filter)) return ev;
  }
  return std::nullopt;
}

// A client configuration trusting only the server's generated certificate.
inline ClientConfig trusting(const vesk_testing::TestServer& server,
                             bool allow_invalid_certificates = false,
                             bool allow_invalid_hostnames = false) {
  auto roots = tls::PlatformVerifier::from_pem_file(server.cert_path());
  ClientConfig config;
  config.tls = tls::tls_client_config({"h3"}, allow_invalid_certificates, allow_invalid_hostnames,
                                      roots ? *roots : nullptr);
  return config;
}

[[nodiscard]] inline asio::awaitable<std::expected<Connection, ConnectionError>> connect(
    std::uint16_t port, std::string name, ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  auto conn =
      start_client(std::move(socket), {asio::ip::make_address("127.0.0.1"), port}, name, config);
  if (!conn) {
    co_return std::unexpected(
        ConnectionError(ConnectionErrorKind::TransportError, 0, conn.error().text()));
  }
  auto done = co_await conn->handshake();
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(*conn);
}

}  // namespace ruvo_common::quic::testing
