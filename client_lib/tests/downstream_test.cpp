/*
 * Tests the time window behind debug statistics, and Downstream, which hands each emitted event to
 * its callback and counts it in per-kind sample windows.
 */
#include <gtest/gtest.h>

#include <ruvo_client_lib/debug/statistics.hpp>
#include <ruvo_client_lib/downstream.hpp>

namespace {

using ruvo_client_lib::Downstream;
using ruvo_client_lib::DownstreamMessage;
using ruvo_client_lib::debug::Statistics;
using namespace std::chrono_literals;

// Pruning happens only inside add_at and is measured against the new sample's time; a sample is
// dropped only once its age is strictly over the window.
TEST(Statistics, OldSamplesGoOnlyWhenTheNextArrives) {
  Statistics s(5s);
  const auto t0 = Statistics::Clock::time_point(100s);
  s.add_at(t0, 1.0f);
  s.add_at(t0 + 1s, 2.0f);
  EXPECT_EQ(s.samples().size(), 2u);
  // Exactly 5 s old: kept.
  s.add_at(t0 + 5s, 3.0f);
  EXPECT_EQ(s.samples().size(), 3u);
  // Now the first is older than 5 s.
  s.add_at(t0 + 5s + 1ns, 4.0f);
  ASSERT_EQ(s.samples().size(), 3u);
  EXPECT_EQ(s.samples().front().second, 2.0f);
  // A sample from the future (clock read earlier elsewhere) counts as age 0.
  s.add_at(t0, 5.0f);
  EXPECT_EQ(s.samples().size(), 4u);
}

TEST(Downstream, DeliversEachKindOnceAndFeedsItsWindow) {
  std::vector<DownstreamMessage> got;
  // The callback collects messages in the order they were emitted, so the indexes below match the
  // emit calls.
  Downstream d([&](DownstreamMessage m) { got.push_back(std::move(m)); });
  d.emit_room_status(nullptr, ruvo_client_lib::downstream::RoomStatus::Joined, "");
  d.emit_rpc(nullptr, "{}");
  auto datagram = ruvo_common::Bytes::copy_from(std::string_view("\x00\x01", 2));
  d.emit_media(nullptr, 7, 0, 4, 0, datagram, {});
  d.emit_socket(nullptr, ruvo_common::Bytes::copy_from(std::string_view("x")));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::get<DownstreamMessage::Status>(got[0].value).reason, "");
  EXPECT_EQ(std::get<DownstreamMessage::Rpc>(got[1].value).text, "{}");
  const auto& media = std::get<DownstreamMessage::Media>(got[2].value);
  EXPECT_EQ(media.peer_id, 7u);
  EXPECT_EQ(media.channel_mask, 4u);
  EXPECT_EQ(media.datagram.data(), datagram.data());  // shared, not copied
  // Status and rpc share the event window, which gives 2; media and socket each have a window of
  // their own.
  EXPECT_EQ(d.event_samples(), 2u);
  EXPECT_EQ(d.media_samples(), 1u);
  EXPECT_EQ(d.socket_samples(), 1u);
}

}  // namespace
