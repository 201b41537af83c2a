// OversizedEvents: the server events a room passed over because their room-stream value was
// larger than the session reader holds. The server relays what members send, so one member's
// oversized user data or message would otherwise end the session of every other member; the
// value is lost to this member instead, counted for diagnostics.
//
// Each value passed over may write a WARN line, at most one per second per room. Any thread.
//
// peer_event_without_user_data: what can still be told of such a value from its head.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ruvo_client_lib/room/log_throttle.hpp>
#include <ruvo_common/bytes.hpp>
#include <span>

namespace ruvo_client_lib::room {

class OversizedEvents {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLogInterval = LogThrottle::kInterval;

  // One value passed over.
  void passed_over(Clock::time_point now = Clock::now());
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
  LogThrottle log_throttle_;
};

// The head of an oversized value (its first bytes, each value in it cut off at most at its
// end): when it is a "PeerJoined" or "PeerChanged" event whose "user_data" entry is the one
// that runs past the head, the same event with the entries before "user_data" only, as one
// MessagePack value, so that the peer is still reported; none for any other head.
std::optional<ruvo_common::Bytes> peer_event_without_user_data(std::span<const std::uint8_t> head);

}  // namespace ruvo_client_lib::room
