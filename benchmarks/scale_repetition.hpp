// Whether one repetition of the scale benchmark gives a figure. The figure is the server's CPU
// per datagram sent; a datagram that never came back may not have been worked on at all (a
// repetition that lost every one measured a server doing next to nothing), so a repetition
// with any loss is reported as failed instead of being taken into the medians.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk_bench {

// Why the repetition gives no figure; nullopt when it does. `ended`: clients whose connection
// ended before the run did (their datagrams stop there, whatever the server does).
inline std::optional<std::string> scale_repetition_failure(std::uint64_t sent,
                                                           std::uint64_t received,
                                                           std::uint64_t ended = 0) {
  if (ended > 0) return std::to_string(ended) + " client connections ended during the run";
  if (sent == 0) return "no datagram was sent";
  if (received >= sent) return std::nullopt;
  return std::to_string(sent - received) + " of " + std::to_string(sent) + " datagrams lost";
}

}  // namespace vesk_bench
