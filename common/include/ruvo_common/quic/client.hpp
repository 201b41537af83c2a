// Starting a client connection on a bound UDP socket.
#pragma once

#include <asio/ip/udp.hpp>
#include <expected>
#include <ruvo_common/error.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/tls.hpp>
#include <string>

namespace ruvo_common::quic {

struct ClientConfig {
  tls::TlsClientConfig tls;
  TransportConfig transport;
};

enum class StartErrorKind {
  InvalidServerName,  // not a DNS name nor an address literal
  Io,                 // the socket is unusable
  Setup,              // ngtcp2 or GnuTLS refused the configuration
};
using StartError = BasicError<StartErrorKind>;

// True for a DNS name (letters, digits, '-', '.', labels of 1 to 63 characters, at most
// 253 characters) or an IPv4/IPv6 address literal.
bool is_valid_server_name(std::string_view name);

// Starts the handshake with `remote` on `socket` (bound; it becomes the connection's own),
// verifying the server for `server_name` and sending it as SNI (unless an address literal).
// Await Connection::handshake() for the outcome; dropping the connection abandons it.
[[nodiscard]] std::expected<Connection, StartError> start_client(
    asio::ip::udp::socket socket, const asio::ip::udp::endpoint& remote,
    const std::string& server_name, const ClientConfig& config);

}  // namespace ruvo_common::quic
