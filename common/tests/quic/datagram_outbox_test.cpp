// The outbox of datagrams waiting to go out: everything that waits stays within its bytes,
// the round's share included, the oldest go first, and each drop is counted.
#include "quic/datagram_outbox.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace ruvo_common::quic::detail {
namespace {

// `size` bytes whose first says which datagram it is.
Bytes outbox_datagram(std::uint8_t index, std::size_t size = 100) {
  return Bytes::from_vector(std::vector<std::uint8_t>(size, index));
}
std::vector<int> outbox_indices(const std::deque<Bytes>& ds) {
  std::vector<int> out;
  for (const auto& d : ds) out.push_back(d.data()[0]);
  return out;
}
// Everything that waits, oldest first (taken out and put back).
std::vector<int> outbox_waiting(DatagramOutbox& outbox) {
  std::deque<Bytes> all;
  outbox.take(SIZE_MAX, all);
  auto out = outbox_indices(all);
  outbox.put_back(all);
  return out;
}

TEST(DatagramOutbox, KeepsTheNewestThatFitItsBytes) {
  DatagramOutbox outbox(350);
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(outbox.push(outbox_datagram(i)));
  EXPECT_EQ(outbox_waiting(outbox), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(outbox.dropped(), 2u);
  // One larger than the bound still goes out alone.
  ASSERT_TRUE(outbox.push(outbox_datagram(9, 1000)));
  EXPECT_EQ(outbox_waiting(outbox), (std::vector<int>{9}));
  EXPECT_EQ(outbox.dropped(), 5u);
}

// A round takes what its packets can carry; what it leaves goes back in front, and the bound
// counts the round's share all along: a sender cannot double what waits while a round runs.
TEST(DatagramOutbox, ARoundsShareCountsAgainstTheBound) {
  DatagramOutbox outbox(500);
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(outbox.push(outbox_datagram(i)));
  std::deque<Bytes> round;
  outbox.take(250, round);
  EXPECT_EQ(outbox_indices(round), (std::vector<int>{0, 1}));
  // Three more while the round runs: the oldest that still wait make room.
  for (std::uint8_t i = 5; i < 8; ++i) ASSERT_TRUE(outbox.push(outbox_datagram(i)));
  EXPECT_EQ(outbox.dropped(), 3u);
  round.pop_front();  // the round sent one
  outbox.put_back(round);
  // Back in front, and the bound trims from the front.
  EXPECT_EQ(outbox_waiting(outbox), (std::vector<int>{1, 5, 6, 7}));
  EXPECT_EQ(outbox.dropped(), 3u);
}

TEST(DatagramOutbox, ATakeGetsAtLeastOneDatagram) {
  DatagramOutbox outbox(10'000);
  ASSERT_TRUE(outbox.push(outbox_datagram(1, 2000)));
  std::deque<Bytes> round;
  outbox.take(1200, round);
  EXPECT_EQ(round.size(), 1u);
  outbox.take(1200, round);  // nothing left
  EXPECT_EQ(round.size(), 1u);
}

// Closed (the connection ended, or its session did): what waits, and what a round still
// holds, is counted, and a later push is refused rather than left to wait for ever.
TEST(DatagramOutbox, ClosingCountsWhatWaitsAndRefusesMore) {
  DatagramOutbox outbox(10'000);
  for (std::uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(outbox.push(outbox_datagram(i)));
  std::deque<Bytes> round;
  outbox.take(200, round);
  outbox.close();
  EXPECT_EQ(outbox.dropped(), 4u);
  EXPECT_FALSE(outbox.push(outbox_datagram(7)));
  outbox.put_back(round);
  EXPECT_TRUE(round.empty());
  EXPECT_EQ(outbox.dropped(), 6u);
  EXPECT_TRUE(outbox.empty());
}

}  // namespace
}  // namespace ruvo_common::quic::detail
