#include <limits>
#include <ruvo_client_lib/socket/port.hpp>
#include <ruvo_common/socket_address.hpp>

namespace ruvo_client_lib::socket {

std::optional<std::uint32_t> PortCounter::take() {
  constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t port = next_.load(std::memory_order_relaxed);
  // Saturating add: at the top the counter stays there, so it never comes back to valid ports.
  while (port != kTop && !next_.compare_exchange_weak(port, port + 1, std::memory_order_relaxed)) {
  }
  if (port > ruvo_common::api::SocketAddress::kMaxPort) return std::nullopt;
  return port;
}

}  // namespace ruvo_client_lib::socket
