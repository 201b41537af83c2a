// DroppedDatagrams: the received datagrams a room dropped instead of delivering, counted for
// diagnostics. A malformed datagram from one peer must not end the session the whole room
// shares, so it is dropped here and the session goes on; the same for a datagram that parses
// but does not open (decrypt) with the room's cipher.
//
// Each drop may write a DEBUG line, at most one per second per room, so that a flood of bad
// datagrams does not become a flood of log lines. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ruvo_client_lib/room/log_throttle.hpp>
#include <ruvo_common/datagram/error.hpp>
#include <string_view>

namespace ruvo_client_lib::room {

class DroppedDatagrams {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLogInterval = LogThrottle::kInterval;

  struct Counts {
    std::uint64_t invalid = 0;     // did not parse
    std::uint64_t unopenable = 0;  // parsed, but did not decrypt
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  // A datagram that does not parse, with the reader's error.
  void invalid(const ruvo_common::datagram::DeserializationError& error,
               Clock::time_point now = Clock::now());
  // A datagram from `peer_id` that the room's cipher could not open, with the reason.
  void unopenable(std::uint32_t peer_id, std::string_view reason,
                  Clock::time_point now = Clock::now());

  Counts counts() const {
    return {invalid_.load(std::memory_order_relaxed), unopenable_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<std::uint64_t> invalid_{0};
  std::atomic<std::uint64_t> unopenable_{0};
  LogThrottle log_throttle_;
};

}  // namespace ruvo_client_lib::room
