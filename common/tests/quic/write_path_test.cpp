// How a connection writes, against the loopback echo server: on a path that loses and delays
// packets (an impairing forwarder in between) voice-sized datagrams at voice rates keep going
// out for as long as they are sent and the connection stays open; stream data gets through
// while datagrams flood the connection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <ruvo_common/quic/connection.hpp>
#include <vector>
#include <vesk_testing/impaired_path.hpp>

#include "quic/quic_test_support.hpp"

namespace ruvo_common::quic {
namespace {

using namespace std::chrono_literals;
using testing::connect;
using testing::run;
using testing::trusting;
using vesk_testing::ImpairedPath;
using vesk_testing::TestServer;

struct LossyCase {
  const char* what;
  double loss;
  std::chrono::milliseconds one_way;
  int per_second;
  std::size_t size;
};

// What one second of sending looked like from the client.
struct Second {
  std::uint64_t udp_tx = 0;  // UDP packets the connection put on the path
  std::uint64_t queued = 0;  // datagrams handed to it
  std::uint64_t unsent = 0;  // dropped from its send buffer
};

TEST(QuicLossyPath, VoiceKeepsGoingOutThroughLossAndDelay) {
  const LossyCase cases[] = {
      {"5 % loss, 50 ms each way, 1014 B 100 a second", 0.05, 50ms, 100, 1014},
      {"5 % loss, 50 ms each way, 200 B 50 a second", 0.05, 50ms, 50, 200},
      {"20 % loss, 100 ms each way, 1014 B 100 a second", 0.20, 100ms, 100, 1014},
  };
  constexpr int kSeconds = 8;  // a stalled connection went silent after 2-3 s
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    TestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    ImpairedPath path(server.port(), {.loss = c.loss, .one_way = c.one_way});
    ASSERT_NE(path.port(), 0);
    auto made = run(io, connect(path.port(), "localhost", trusting(server)), 20s);
    ASSERT_TRUE(made && *made) << "no connection through the path";
    Connection& conn = **made;

    std::vector<Second> seconds;
    std::uint64_t queued = 0, echoed = 0;
    auto sender = [&]() -> asio::awaitable<void> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      const auto period = std::chrono::microseconds(1'000'000 / c.per_second);
      auto next = std::chrono::steady_clock::now();
      for (int s = 0; s < kSeconds; ++s) {
        for (int i = 0; i < c.per_second; ++i) {
          std::vector<std::uint8_t> d(c.size, 0x5a);
          const std::uint64_t n = queued++;
          std::memcpy(d.data(), &n, sizeof n);
          if (!conn.send_datagram(Bytes::from_vector(std::move(d)))) co_return;
          next += period;
          tick.expires_at(next);
          co_await tick.async_wait(asio::use_awaitable);
        }
        const auto stats = conn.stats();
        seconds.push_back({stats.udp_tx_datagrams, queued, stats.datagrams_unsent});
      }
    };
    auto reader = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto d = co_await conn.read_datagram();
        if (!d) co_return;
        ++echoed;
      }
    };
    asio::co_spawn(io, reader(), asio::detached);
    vesk_testing::run_coroutine(
        io,
        [&]() -> asio::awaitable<bool> {
          co_await sender();
          co_return true;
        }(),
        std::chrono::seconds(kSeconds + 20));

    ASSERT_EQ(seconds.size(), static_cast<std::size_t>(kSeconds));
    EXPECT_FALSE(conn.close_reason()) << conn.close_reason()->text();
    // Packets go out all along: datagrams, or PINGs while the path loses their answers (one
    // each probe timeout for 2 s, then backing off up to one a second).
    for (std::size_t s = 2; s < seconds.size(); ++s) {
      EXPECT_GT(seconds[s].udp_tx, seconds[s - 2].udp_tx)
          << "nothing went out in seconds " << s << " and " << s + 1;
    }
    const auto stats = conn.stats();
    const auto counts = path.counts();
    // What was declared lost is about what the path lost, not everything that waited.
    EXPECT_GT(stats.datagrams_sent, static_cast<std::uint64_t>(kSeconds));
    EXPECT_LE(static_cast<double>(stats.datagrams_lost),
              2 * c.loss * static_cast<double>(stats.datagrams_sent) + 5);
    std::printf(
        "[ %s ] sent %llu datagrams, %llu unsent, %llu lost; path up %llu (lost %llu), "
        "down %llu (lost %llu); echoes %llu; cwnd %llu\n",
        c.what, static_cast<unsigned long long>(stats.datagrams_sent),
        static_cast<unsigned long long>(stats.datagrams_unsent),
        static_cast<unsigned long long>(stats.datagrams_lost),
        static_cast<unsigned long long>(counts.up), static_cast<unsigned long long>(counts.up_lost),
        static_cast<unsigned long long>(counts.down),
        static_cast<unsigned long long>(counts.down_lost), static_cast<unsigned long long>(echoed),
        static_cast<unsigned long long>(stats.cwnd));
  }
}

// Datagrams queued faster than any path takes them, for as long as the test runs: the bytes
// written on a stream meanwhile arrive all the same, before the flood ends.
TEST(QuicWriteTurns, StreamDataGetsThroughAFloodOfDatagrams) {
  asio::io_context io;
  TestServer server;
  ASSERT_TRUE(server.start()) << server.error();
  ASSERT_EQ(server.command({{"cmd", "set_datagram_echo"}, {"on", false}})["ok"], true);
  auto made = run(io, connect(server.port(), "localhost", trusting(server)));
  ASSERT_TRUE(made && *made);
  Connection& conn = **made;
  constexpr std::size_t kStreamBytes = 200'000;
  bool stream_done = false, flood_ended = false;
  std::uint64_t flooded = 0;
  auto flood = [&]() -> asio::awaitable<void> {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!stream_done && std::chrono::steady_clock::now() < give_up) {
      for (int i = 0; i < 256; ++i) {
        if (!conn.send_datagram(Bytes::from_vector(std::vector<std::uint8_t>(1000, 1)))) break;
        ++flooded;
      }
      asio::steady_timer yield(co_await asio::this_coro::executor, 0ms);
      co_await yield.async_wait(asio::use_awaitable);  // the connection's turn
    }
    flood_ended = true;
  };
  auto write = [&]() -> asio::awaitable<bool> {
    auto stream = co_await conn.open_uni();
    if (!stream) co_return false;
    if (!co_await stream->write_all(
            Bytes::from_vector(std::vector<std::uint8_t>(kStreamBytes, 7)))) {
      co_return false;
    }
    co_return stream->finish().has_value();
  };
  asio::co_spawn(io, flood(), asio::detached);
  auto written = run(io, write(), 20s);
  ASSERT_TRUE(written && *written);
  auto end = testing::pump_event(io, server, "stream_end", 20s);
  const bool flooding = !flood_ended;
  stream_done = true;
  ASSERT_TRUE(end) << "the stream's data never got through; " << flooded << " datagrams queued";
  EXPECT_EQ((*end)["bytes"], kStreamBytes);
  EXPECT_TRUE(flooding) << "the data arrived only after the flood";
  const auto stats = conn.stats();
  std::printf("[ flood ] %llu datagrams queued, %llu sent, %llu unsent\n",
              static_cast<unsigned long long>(flooded),
              static_cast<unsigned long long>(stats.datagrams_sent),
              static_cast<unsigned long long>(stats.datagrams_unsent));
  EXPECT_GT(stats.datagrams_sent, 0u);
}

}  // namespace
}  // namespace ruvo_common::quic
