/*
 * Feeds DroppedDatagrams with drops at explicit times and checks both its running counts and the
 * Debug lines it logs under one target. A single rate limit covers every kind of drop: a line goes
 * out only once a second has passed since the last line, and it reports the running total for its
 * own kind. Datagrams that a departing connection left unread or unsent are added to the counts
 * without a line.
 */
#include <gtest/gtest.h>

#include <ruvo_client_lib/room/dropped.hpp>
#include <ruvo_common/log.hpp>

namespace {

using ruvo_client_lib::room::DroppedDatagrams;
using namespace std::chrono_literals;
namespace logging = ruvo_common::log;

constexpr std::string_view kTarget = "ruvo_client_lib::room::dropped";

TEST(DroppedDatagrams, CountsEveryDropAndLogsAtMostOncePerSecond) {
  logging::CaptureSink sink(logging::Level::Debug);
  DroppedDatagrams dropped;
  const auto t0 = DroppedDatagrams::Clock::time_point{} + 100s;
  const auto trailing = ruvo_common::datagram::errors::invalid("trailing bytes");
  for (int i = 0; i < 1000; ++i) dropped.invalid(trailing, t0 + i * 1ms);
  // This is still within a second of the line logged at t0, so the drop is counted but not logged,
  // even though it is of another kind.
  dropped.unopenable(7, "bad tag", t0 + 999ms);
  EXPECT_EQ(sink.count(kTarget), 1u);
  // Exactly one second after t0 is enough, and this line reports 2 unopenable drops, including the
  // one suppressed at 999 ms.
  dropped.unopenable(7, "bad tag", t0 + 1s);
  // Half a second after the last line, this drop is suppressed, so the line at 2 s reports all
  // 1000 + 2 = 1002 invalid drops.
  dropped.invalid(trailing, t0 + 1500ms);
  dropped.invalid(trailing, t0 + 2s);
  EXPECT_EQ(dropped.counts(), (DroppedDatagrams::Counts{1002, 2}));
  const auto records = sink.records();
  std::vector<std::string> lines;
  for (const auto& r : records) {
    if (r.target != kTarget) continue;
    EXPECT_EQ(r.level, logging::Level::Debug);
    lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "dropped invalid datagram (trailing bytes); 1 invalid datagrams so far",
                       "dropped a datagram from peer 7 that does not open (bad tag); 2 "
                       "unopenable datagrams so far",
                       "dropped invalid datagram (trailing bytes); 1002 invalid datagrams so far",
                   }));
}

TEST(DroppedDatagrams, CountsWithoutALogSink) {
  DroppedDatagrams dropped;
  // These calls take no time and no sink is installed, yet each drop still counts once.
  dropped.invalid(ruvo_common::datagram::errors::invalid_channel());
  dropped.unopenable(3, "unknown key");
  EXPECT_EQ(dropped.counts(), (DroppedDatagrams::Counts{1, 1}));
}

// The queue's drops come in runs and count one each; a connection the room left adds its own
// counts once, each to its side.
TEST(DroppedDatagrams, QueueRunsAndALeftConnectionAddUp) {
  logging::CaptureSink sink(logging::Level::Debug);
  DroppedDatagrams dropped;
  const auto t0 = DroppedDatagrams::Clock::time_point{} + 100s;
  dropped.unread(40, t0);
  // Only 10 ms after the logged run of 40, so it is counted but not logged.
  dropped.unread(2, t0 + 10ms);
  ruvo_common::quic::ConnectionStats left;
  left.datagrams_unread = 5;
  left.datagrams_unsent = 7;
  left.datagrams_lost = 3;  // lost on the way: no drop of the room's
  // Only the unread and unsent totals are added: 40 + 2 + 5 gives 47 unread, and 7 unsent.
  dropped.connection_left(left);
  EXPECT_EQ(dropped.counts(), (DroppedDatagrams::Counts{0, 0, 47, 7}));
  const auto records = sink.records();
  // connection_left logs nothing, so the only line is still the one for the first run.
  ASSERT_EQ(sink.count(kTarget), 1u);
  EXPECT_EQ(records.back().message,
            "dropped 40 received datagrams unread, the queue being full; 40 unread datagrams so "
            "far");
}

}  // namespace
