// The server side of the QUIC layer: one UDP socket, many connections. Used by the
// loopback test server.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ruvo_common/quic/connection.hpp>
#include <string>
#include <vector>

namespace ruvo_common::quic {

struct ServerConfig {
  std::string cert_pem;  // certificate chain, leaf first
  std::string key_pem;
  std::vector<std::string> alpn{"h3"};  // a ClientHello offering none of these is refused
  TransportConfig transport;
  // Called with the client's address when a new client's first Initial packet arrives,
  // before its handshake (the loopback server times connection attempts with it).
  std::function<void(const asio::ip::udp::endpoint&)> on_new_connection;
};

class Server {
 public:
  // Binds `local` (port 0: the system picks one). Error: a readable reason.
  [[nodiscard]] static std::expected<std::shared_ptr<Server>, std::string> bind(
      asio::any_io_executor ex, const asio::ip::udp::endpoint& local, const ServerConfig& config);
  ~Server();
  asio::ip::udp::endpoint local_endpoint() const;
  // The next connection whose handshake completed; nullopt once the server is closed.
  asio::awaitable<std::optional<Connection>> accept();
  // Stops accepting and receiving; live connections are dropped without a word.
  void close();

  struct Core;
  explicit Server(std::shared_ptr<Core> core);

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace ruvo_common::quic
