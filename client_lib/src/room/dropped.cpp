/*
 * Counts dropped datagrams by reason (invalid, unopenable, unread, unsent) in relaxed atomic
 * counters. Each drop may log a throttled DEBUG line with the running total. connection_left folds
 * a closing connection's own unread and unsent counts into the totals without logging.
 */
#include <ruvo_client_lib/room/dropped.hpp>
#include <ruvo_client_lib/room/error.hpp>
#include <ruvo_common/log.hpp>

namespace ruvo_client_lib::room {

namespace {
constexpr std::string_view kLogTarget = "ruvo_client_lib::room::dropped";
}

namespace {
// The first drop of each interval is logged, when DEBUG lines are wanted at all.
bool may_log(LogThrottle& throttle, DroppedDatagrams::Clock::time_point now) {
  // The level check comes first, so the throttle's interval is not used up while DEBUG is off.
  return ruvo_common::log::enabled(ruvo_common::log::Level::Debug) && throttle.may_log(now);
}
}  // namespace

void DroppedDatagrams::invalid(const ruvo_common::datagram::DeserializationError& error,
                               Clock::time_point now) {
  // fetch_add returns the old count, so adding 1 gives the total including this drop: the first
  // drop reports 1.
  const std::uint64_t n = invalid_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (may_log(log_throttle_, now)) {
    ruvo_common::log::debug(kLogTarget, "dropped {}; {} invalid datagrams so far",
                            RoomError::datagram(error).text(), n);
  }
}

void DroppedDatagrams::unopenable(std::uint32_t peer_id, std::string_view reason,
                                  Clock::time_point now) {
  const std::uint64_t n = unopenable_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (may_log(log_throttle_, now)) {
    ruvo_common::log::debug(kLogTarget,
                            "dropped a datagram from peer {} that does not open ({}); {} "
                            "unopenable datagrams so far",
                            peer_id, reason, n);
  }
}

void DroppedDatagrams::unread(std::uint64_t n, Clock::time_point now) {
  // A whole batch is added at once: with 3 earlier unread drops and n = 5, the log shows 8.
  const std::uint64_t total = unread_.fetch_add(n, std::memory_order_relaxed) + n;
  if (may_log(log_throttle_, now)) {
    ruvo_common::log::debug(kLogTarget,
                            "dropped {} received datagrams unread, the queue being full; {} "
                            "unread datagrams so far",
                            n, total);
  }
}

void DroppedDatagrams::connection_left(const ruvo_common::quic::ConnectionStats& stats) {
  // These counts are added with no log line and no throttle check.
  unread_.fetch_add(stats.datagrams_unread, std::memory_order_relaxed);
  unsent_.fetch_add(stats.datagrams_unsent, std::memory_order_relaxed);
}

}  // namespace ruvo_client_lib::room
