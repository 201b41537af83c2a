/*
 * Tests the handling of room events too large to deliver. One part is a counter that logs warnings
 * under a rate limit. The other is a parser that takes only the first bytes of a PeerJoined or
 * PeerChanged event, cut off inside its user data, and rebuilds the event without that entry.
 * head_of writes such cut heads with the MessagePack writer, declaring a bin32 far longer than the
 * bytes that follow it.
 */
#include <gtest/gtest.h>

#include <ruvo_client_lib/room/oversized.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <string>
#include <vector>

namespace {

using ruvo_client_lib::room::OversizedEvents;
using ruvo_client_lib::room::peer_event_without_user_data;
using namespace std::chrono_literals;
namespace logging = ruvo_common::log;

// A hundred events 10 ms apart span 990 ms, so only the first one logs. The event at t0 + 1s, a
// full second after that log, logs again and reports the running count of 101.
TEST(OversizedEvents, CountsEveryValueAndLogsAtMostOncePerSecond) {
  logging::CaptureSink sink(logging::Level::Debug);
  OversizedEvents events;
  const auto t0 = OversizedEvents::Clock::time_point{} + 100s;
  for (int i = 0; i < 100; ++i) events.passed_over(t0 + i * 10ms);
  events.passed_over(t0 + 1s);
  EXPECT_EQ(events.count(), 101u);
  std::vector<std::string> lines;
  for (const auto& r : sink.records()) {
    // Only records of the dropped-event target are checked, and each of them must be a warning.
    if (r.target != "ruvo_client_lib::room::dropped") continue;
    EXPECT_EQ(r.level, logging::Level::Warn);
    lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "dropped a room event larger than 1048576 bytes; 1 dropped so far",
                       "dropped a room event larger than 1048576 bytes; 101 dropped so far"}));
}

// The head of an event map {name: {entries...}} whose last entry is cut off `cut` bytes into
// its value (a bin32 of a megabyte).
std::vector<std::uint8_t> head_of(std::string_view name,
                                  const std::vector<std::pair<std::string, int>>& whole,
                                  std::string_view cut_key, std::size_t entries) {
  // The outer map declares one event, and the inner map declares `entries` entries. Pairs from
  // `whole` come first, then cut_key with a bin32 header claiming 0x00100000 bytes followed by
  // just two AB bytes. Declaring more entries than are written simulates entries lying past the
  // cut.
  std::vector<std::uint8_t> out;
  ruvo_common::msgpack::Writer w(out);
  w.map_header(1).str(name).map_header(entries);
  for (const auto& [key, value] : whole) w.str(key).uint(static_cast<std::uint64_t>(value));
  w.str(cut_key).raw(std::vector<std::uint8_t>{0xC6, 0x00, 0x10, 0x00, 0x00, 0xAB, 0xAB});
  return out;
}

TEST(PeerEventWithoutUserData, ReportsThePeerWhenItsUserDataAloneRunsPast) {
  auto expect_event = [](std::string_view name, const std::vector<std::uint8_t>& head,
                         std::vector<std::pair<std::string, int>> kept) {
    // The result is {name: {entries before the user data}}, with the inner map header rewritten to
    // their count.
    auto got = peer_event_without_user_data(head);
    ASSERT_TRUE(got.has_value()) << name;
    std::vector<std::uint8_t> want;
    ruvo_common::msgpack::Writer w(want);
    w.map_header(1).str(name).map_header(kept.size());
    for (const auto& [key, value] : kept) w.str(key).uint(static_cast<std::uint64_t>(value));
    EXPECT_EQ(got->to_vector(), want) << name;
  };
  expect_event("PeerJoined", head_of("PeerJoined", {{"peer_id", 7}}, "user_data", 2),
               {{"peer_id", 7}});
  // Entries the server put after the user data are lost with it.
  expect_event("PeerChanged", head_of("PeerChanged", {{"peer_id", 70000}}, "user_data", 3),
               {{"peer_id", 70000}});
  // With nothing before the user data, the rebuilt event has an empty inner map.
  expect_event("PeerChanged", head_of("PeerChanged", {}, "user_data", 2), {});

  struct Refused {
    const char* what;
    std::vector<std::uint8_t> head;
  };
  std::vector<std::uint8_t> whole_event;  // the event ends inside the head: the rest is elsewhere
  {
    ruvo_common::msgpack::Writer w(whole_event);
    // The outer map declares two entries. The PeerJoined event is complete, with one byte of user
    // data, and a second entry follows cut short, so the oversize lies outside the event.
    w.map_header(2)
        .str("PeerJoined")
        .map_header(1)
        .str("user_data")
        .bin(std::vector<std::uint8_t>{1});
    w.str("more").raw(std::vector<std::uint8_t>{0xC6, 0x00, 0x10, 0x00, 0x00});
  }
  const Refused refused[] = {
      {"a message", head_of("MessageReceived", {{"sender_peer_id", 7}}, "message", 2)},
      {"another entry runs past", head_of("PeerChanged", {{"peer_id", 7}}, "tags", 2)},
      {"another event", head_of("Joined", {{"own_peer_id", 7}}, "user_data", 2)},
      {"the event whole", whole_event},
      {"not a map", {0x92, 0x01, 0x02}},
      {"cut in the name", {0x81, 0xAA, 'P', 'e', 'e', 'r'}},
      {"user data that is no MessagePack",
       [] {
         auto h = head_of("PeerJoined", {}, "user_data", 3);
         const std::vector<std::uint8_t> bad{0xA9, 'u', 's', 'e', 'r', '_',
                                             'd',  'a', 't', 'a', 0xC1};
         // Offset 13 is just past the outer header, the 11-byte name string and the inner map
         // header. The inserted user_data entry, whose value is the invalid byte 0xC1, therefore
         // comes first.
         h.insert(h.begin() + 13, bad.begin(), bad.end());
         return h;
       }()},
      {"empty", {}},
  };
  // Each head here must be refused, including an empty one and one cut inside the event name.
  for (const auto& r : refused) {
    EXPECT_EQ(peer_event_without_user_data(r.head), std::nullopt) << r.what;
  }
}

}  // namespace
