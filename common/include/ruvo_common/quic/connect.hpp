// Opening the QUIC connection of a room session: resolve the server's name, race one
// attempt per address (each 50 ms after the previous, each on its own UDP socket), take the
// first handshake that completes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ruvo_common/error.hpp>
#include <ruvo_common/quic/client.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <string>
#include <vector>

namespace ruvo_common::quic::connect {

// The relaxed certificate checks a room may ask for. No options: both off. Its JSON form is
// read by session::connect_options_from_json.
struct ConnectOptions {
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;

  friend bool operator==(const ConnectOptions&, const ConnectOptions&) = default;
};

enum class ConnectErrorKind {
  QuicConnect,        // the transport refused to start an attempt
  QuicConnection,     // the handshake failed other than by a TLS alert, or timed out
  QuicCipherSuite,    // the TLS configuration offers no cipher suite usable for QUIC
  WebTransport,       // the extended CONNECT failed (carries the request error's text)
  TlsHandshake,       // "failed to secure connection because {}"
  InvalidServerName,  // name resolution failed
  IO,                 // binding the UDP socket or creating the endpoint failed
  InvalidPath,        // "'{}' can not be encoded as path"
};

class ConnectError : public BasicError<ConnectErrorKind> {
 public:
  using Kind = ConnectErrorKind;
  ConnectError(Kind kind, std::string text, std::shared_ptr<const ErrorCause> cause = {})
      : BasicError(kind, std::move(text), std::move(cause)) {}

  static ConnectError quic_connection(const ConnectionError& e) {
    return {Kind::QuicConnection, e.text(), e.cause()};
  }
  static ConnectError tls_handshake(const std::string& reason) {
    return {Kind::TlsHandshake, "failed to secure connection because " + reason};
  }
  static ConnectError timed_out() { return {Kind::QuicConnection, "timed out"}; }
  static ConnectError invalid_path(const std::string& path_and_query) {
    return {Kind::InvalidPath, "'" + path_and_query + "' can not be encoded as path"};
  }
  // The variant name and payload, e.g. `TlsHandshake("...")`.
  std::string debug_text() const;
};

std::string_view kind_name(ConnectErrorKind kind);

// The QUIC client configuration of a room session: ALPN "h3", the options' TLS checks, 20
// peer-opened uni streams, keep-alive on.
[[nodiscard]] std::expected<ClientConfig, ConnectError> build_client_config(
    bool allow_invalid_certificates, bool allow_invalid_hostnames);

// Families alternate, IPv4 first, as far as the resolver's list allows.
std::vector<asio::ip::udp::endpoint> reorder_addresses(std::vector<asio::ip::udp::endpoint> addrs);
// "1.2.3.4:443, [::1]:443".
std::string format_addresses(const std::vector<asio::ip::udp::endpoint>& addrs);
std::string format_address(const asio::ip::udp::endpoint& addr);

// Resolves and races the attempts. Cancellable at every await (the attempts are dropped).
[[nodiscard]] asio::awaitable<std::expected<Connection, ConnectError>> quic_connect(
    std::string host, std::uint16_t port, std::optional<ConnectOptions> options);
// The same with a given client configuration (tests trust their own CA through it).
[[nodiscard]] asio::awaitable<std::expected<Connection, ConnectError>> quic_connect(
    std::string host, std::uint16_t port, ClientConfig config);
// The race over already resolved (and ordered) addresses: attempt i starts i x 50 ms late;
// the first handshake wins and the others are dropped; if all fail, the last failure.
[[nodiscard]] asio::awaitable<std::expected<Connection, ConnectError>> quic_connect_addresses(
    std::vector<asio::ip::udp::endpoint> addrs, std::string host, ClientConfig config);
// quic_connect bounded by `limit`; its expiry gives QuicConnection "timed out".
[[nodiscard]] asio::awaitable<std::expected<Connection, ConnectError>> quic_connect_within(
    std::string host, std::uint16_t port, ClientConfig config, std::chrono::milliseconds limit);

// One attempt: waits index x 50 ms, then quic_try_connect, logging its outcome.
[[nodiscard]] asio::awaitable<std::expected<Connection, ConnectError>> quic_try_address(
    std::size_t index, asio::ip::udp::endpoint address, std::string host,
    std::shared_ptr<const ClientConfig> config);
// Binds the socket, starts the connection and waits for the handshake.
[[nodiscard]] asio::awaitable<std::expected<Connection, ConnectError>> quic_try_connect(
    asio::ip::udp::endpoint address, std::string host, std::shared_ptr<const ClientConfig> config);

}  // namespace ruvo_common::quic::connect
