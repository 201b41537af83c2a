// The datagrams a connection drops from its bounded buffers, against the loopback echo server:
// the oldest go first, and those it could not send and those nobody read are counted apart.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstring>
#include <functional>
#include <optional>
#include <ruvo_common/quic/connection.hpp>
#include <string>
#include <vector>

#include "quic/quic_test_support.hpp"

namespace ruvo_common::quic {
namespace {

using testing::connect;
using testing::run;
using testing::trusting;
using vesk_testing::TestServer;

constexpr std::size_t kSize = 1000;

// kSize bytes that say which datagram they are.
Bytes numbered(std::uint32_t index) {
  std::vector<std::uint8_t> v(kSize, 0x5a);
  std::memcpy(v.data(), &index, sizeof index);
  return Bytes::from_vector(std::move(v));
}
std::uint32_t number_of(const Bytes& d) {
  std::uint32_t index = 0;
  std::memcpy(&index, d.data(), sizeof index);
  return index;
}

class DatagramDrops : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start()) << server.error();
    auto c = run(io, connect(server.port(), "localhost", trusting(server)));
    ASSERT_TRUE(c && *c) << "no connection";
    conn.emplace(std::move(**c));
    ASSERT_GE(conn->max_datagram_size().value_or(0), kSize);
  }
  // Runs the client's loop until `done` holds.
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  vesk_testing::json server_stats() { return server.command({{"cmd", "stats"}}); }

  asio::io_context io;
  TestServer server;
  std::optional<Connection> conn;
};

// Queued faster than the connection sends (its loop does not run meanwhile): the send buffer
// keeps the newest that fit its bytes and drops the oldest, each counted as unsent, none as
// unread. What reached the server and what was counted make up everything queued.
TEST_F(DatagramDrops, ASenderFasterThanItsConnectionCountsWhatItCouldNotSend) {
  constexpr std::size_t kHeld = TransportConfig{}.datagram_send_buffer / kSize;
  constexpr std::uint32_t kQueued = 3 * kHeld;
  for (std::uint32_t i = 0; i < kQueued; ++i) ASSERT_TRUE(conn->send_datagram(numbered(i)));
  EXPECT_EQ(conn->stats().datagrams_unsent, kQueued - kHeld);

  ASSERT_TRUE(pump_until([&] { return conn->stats().datagrams_sent >= kHeld; }));
  ASSERT_TRUE(pump_until([&] {
    return server_stats()["datagrams_received"].get<std::uint64_t>() +
               conn->stats().datagrams_lost >=
           kHeld;
  }));
  const auto stats = conn->stats();
  const std::uint64_t reached = server_stats()["datagrams_received"].get<std::uint64_t>();
  EXPECT_EQ(stats.datagrams_sent, kHeld);
  EXPECT_EQ(stats.datagrams_unsent, kQueued - kHeld);
  EXPECT_EQ(stats.datagrams_unread, 0u);
  // Exact when loopback lost nothing (a lost datagram is declared once, and maybe in error).
  EXPECT_LE(reached + stats.datagrams_unsent, kQueued);
  EXPECT_GE(reached + stats.datagrams_unsent + stats.datagrams_lost, kQueued);
  // The first echo is the oldest datagram the buffer kept.
  auto echo = run(io, conn->read_datagram());
  ASSERT_TRUE(echo && *echo);
  if (stats.datagrams_lost == 0) {
    EXPECT_EQ(number_of(**echo), kQueued - kHeld);
  }
}

// The echoes of datagrams sent at a pace the connection keeps up with, never read: the
// receive buffer keeps the newest that fit its bytes, and every other one received is counted
// as unread, none as unsent.
TEST_F(DatagramDrops, AReceiverThatDoesNotReadCountsWhatItDropped) {
  constexpr std::size_t kHeld = TransportConfig{}.datagram_receive_buffer / kSize;
  constexpr std::uint32_t kSent = kHeld + 750;
  constexpr std::uint32_t kRound = 250;  // well within the send buffer
  for (std::uint32_t i = 0; i < kSent; ++i) {
    ASSERT_TRUE(conn->send_datagram(numbered(i)));
    if ((i + 1) % kRound == 0) {
      ASSERT_TRUE(pump_until([&] { return conn->stats().datagrams_sent > i; }));
    }
  }
  // Everything the server echoed has arrived, or was lost on the way back.
  ASSERT_TRUE(pump_until([&] {
    const auto s = server_stats();
    return s["datagrams_sent"] == s["datagrams_received"] &&
           conn->stats().datagrams_received + s["datagrams_lost"].get<std::uint64_t>() >=
               s["datagrams_sent"].get<std::uint64_t>();
  }));
  const auto stats = conn->stats();
  EXPECT_EQ(stats.datagrams_unsent, 0u);
  ASSERT_GT(stats.datagrams_received, kHeld);
  EXPECT_EQ(stats.datagrams_unread, stats.datagrams_received - kHeld);
  // What is left to read is the newest kHeld, in order.
  std::vector<std::uint32_t> read;
  for (std::size_t i = 0; i < kHeld; ++i) {
    auto d = run(io, conn->read_datagram(), std::chrono::milliseconds(500));
    ASSERT_TRUE(d && *d) << "only " << i << " to read";
    read.push_back(number_of(**d));
  }
  for (std::size_t i = 1; i < read.size(); ++i) EXPECT_LT(read[i - 1], read[i]);
  if (stats.datagrams_received == kSent) {
    EXPECT_EQ(read.front(), kSent - kHeld);
    EXPECT_EQ(read.back(), kSent - 1);
  }
}

}  // namespace
}  // namespace ruvo_common::quic
