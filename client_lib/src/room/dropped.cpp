#include <ruvo_client_lib/room/dropped.hpp>
#include <ruvo_client_lib/room/error.hpp>
#include <ruvo_common/log.hpp>

namespace ruvo_client_lib::room {

namespace {
constexpr std::string_view kLogTarget = "ruvo_client_lib::room::dropped";
}

bool DroppedDatagrams::may_log(Clock::time_point now) {
  if (!ruvo_common::log::enabled(ruvo_common::log::Level::Debug)) return false;
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep next = next_log_.load(std::memory_order_relaxed);
  // Of drops racing on several threads, only the one that moves the time on logs.
  while (at >= next) {
    const Clock::rep after = (now + kLogInterval).time_since_epoch().count();
    if (next_log_.compare_exchange_weak(next, after, std::memory_order_relaxed)) return true;
  }
  return false;
}

void DroppedDatagrams::invalid(const ruvo_common::datagram::DeserializationError& error,
                               Clock::time_point now) {
  const std::uint64_t n = invalid_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (may_log(now)) {
    ruvo_common::log::debug(kLogTarget, "dropped {}; {} invalid datagrams so far",
                            RoomError::datagram(error).text(), n);
  }
}

void DroppedDatagrams::unopenable(std::uint32_t peer_id, std::string_view reason,
                                  Clock::time_point now) {
  const std::uint64_t n = unopenable_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (may_log(now)) {
    ruvo_common::log::debug(kLogTarget,
                            "dropped a datagram from peer {} that does not open ({}); {} "
                            "unopenable datagrams so far",
                            peer_id, reason, n);
  }
}

}  // namespace ruvo_client_lib::room
