// PortCounter: hands out the local ports of the sockets a room opens: 1, 2, 3 ... in call
// order, each call using up one number whether the socket then comes about or not. Ports
// above SocketAddress::kMaxPort (1048575) are refused, and the counter stops at its maximum
// instead of wrapping to 0, so once the ports are used up every later call is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace ruvo_client_lib::socket {

class PortCounter {
 public:
  explicit PortCounter(std::uint32_t first = 1) : next_(first) {}

  // Any thread. The next port, or none once past 1048575.
  std::optional<std::uint32_t> take();

 private:
  std::atomic<std::uint32_t> next_;
};

}  // namespace ruvo_client_lib::socket
