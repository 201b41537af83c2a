// DroppedDatagrams: the datagrams a room dropped instead of delivering or sending, counted
// for diagnostics. A malformed datagram from one peer must not end the session the whole room
// shares, so it is dropped here and the session goes on; the same for a datagram that parses
// but does not open (decrypt) with the room's cipher. Datagrams are unreliable, so a buffer
// that fills drops its oldest; what the room's sessions and connections dropped so counts
// here too, received ones as unread and the room's own as unsent (the room adds those of the
// connection it is on, see Room::dropped_datagrams).
//
// Each drop the room sees may write a DEBUG line, at most one per second per room, so that a
// flood of bad datagrams does not become a flood of log lines. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ruvo_client_lib/room/log_throttle.hpp>
#include <ruvo_common/datagram/error.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <string_view>

namespace ruvo_client_lib::room {

class DroppedDatagrams {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLogInterval = LogThrottle::kInterval;

  struct Counts {
    std::uint64_t invalid = 0;     // did not parse
    std::uint64_t unopenable = 0;  // parsed, but did not decrypt
    // Received, dropped from a full buffer before the room read them.
    std::uint64_t unread = 0;
    // Sent by the room, dropped by its connection before they went out.
    std::uint64_t unsent = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  // A datagram that does not parse, with the reader's error.
  void invalid(const ruvo_common::datagram::DeserializationError& error,
               Clock::time_point now = Clock::now());
  // A datagram from `peer_id` that the room's cipher could not open, with the reason.
  void unopenable(std::uint32_t peer_id, std::string_view reason,
                  Clock::time_point now = Clock::now());
  // `n` received datagrams dropped, oldest first, from the session's full queue.
  void unread(std::uint64_t n, Clock::time_point now = Clock::now());
  // One of the room's own datagrams that no connection took (none, or it refused it).
  void unsent() { unsent_.fetch_add(1, std::memory_order_relaxed); }
  // The drops of a connection the room has left (its counts are final).
  void connection_left(const ruvo_common::quic::ConnectionStats& stats);

  Counts counts() const {
    return {invalid_.load(std::memory_order_relaxed), unopenable_.load(std::memory_order_relaxed),
            unread_.load(std::memory_order_relaxed), unsent_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<std::uint64_t> invalid_{0};
  std::atomic<std::uint64_t> unopenable_{0};
  std::atomic<std::uint64_t> unread_{0};
  std::atomic<std::uint64_t> unsent_{0};
  LogThrottle log_throttle_;
};

}  // namespace ruvo_client_lib::room
