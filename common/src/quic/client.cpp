/*
 * Checks the server name, moves the UDP socket into shared ownership, builds a client
 * ConnectionImpl, sets up its TLS and starts it, and only then hands back a Connection.
 */
#include <arpa/inet.h>
#include <fmt/format.h>

#include <ruvo_common/quic/client.hpp>

#include "quic/conn_impl.hpp"

namespace ruvo_common::quic {

bool is_valid_server_name(std::string_view name) {
  std::string text(name);
  // Sixteen bytes hold either address form; the std::string copy supplies the NUL terminator that
  // inet_pton needs.
  unsigned char ip[16];
  if (inet_pton(AF_INET, text.c_str(), ip) == 1 || inet_pton(AF_INET6, text.c_str(), ip) == 1) {
    return true;
  }
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  // A dot ends a label, and an empty label fails: a leading dot or "a..b" is rejected. Labels may
  // hold letters, digits, '-' and '_', up to 63 characters.
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // A single trailing dot passes, as in "example.com.", since the label after it is never checked.
  return true;
}

[[nodiscard]] std::expected<Connection, StartError> start_client(
    asio::ip::udp::socket socket, const asio::ip::udp::endpoint& remote,
    const std::string& server_name, const ClientConfig& config) {
  if (!is_valid_server_name(server_name)) {
    return std::unexpected(StartError(StartErrorKind::InvalidServerName,
                                      fmt::format("invalid server name: {}", server_name)));
  }
  std::error_code ec;
  // An unbound socket fails here, before any connection object is built.
  auto local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(StartError(StartErrorKind::Io, ec.message()));
  auto ex = socket.get_executor();
  auto sock = std::make_shared<asio::ip::udp::socket>(std::move(socket));
  auto impl = std::make_shared<detail::ConnectionImpl>(ex, detail::ConnectionImpl::Role::Client,
                                                       sock, local, remote, config.transport);
  // A TLS setup failure returns here, before start().
  if (auto ok = impl->init_client(server_name, config.tls); !ok) {
    return std::unexpected(StartError(StartErrorKind::Setup, ok.error()));
  }
  impl->start();
  return detail::ConnectionImpl::wrap(std::make_shared<detail::ConnectionHandle>(impl));
}

}  // namespace ruvo_common::quic
