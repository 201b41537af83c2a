// The idle timeout against the loopback server, with a short idle period: a silent connection
// ends after it, not before, and traffic keeps a connection open across several periods.
// (The timer is armed lazily: a deadline that moves later is not re-armed but found early.)
// The keep-alive holds a quiet connection open only while the peer answers, and a close that
// waits for the streams lets what was written arrive first, or gives up when nothing moves.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <ruvo_common/quic/connection.hpp>
#include <variant>

#include "quic/quic_test_support.hpp"

namespace ruvo_common::quic {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using testing::connect;
using testing::run;
using vesk_testing::TestServer;

constexpr auto kIdle = 300ms;

class QuicIdleTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }
  [[nodiscard]] std::expected<Connection, ConnectionError> connect_with_short_idle() {
    auto config = testing::trusting(server);
    config.transport.max_idle_timeout = kIdle;
    auto c = run(io, connect(server.port(), "localhost", config));
    if (!c) return std::unexpected(ConnectionError::timed_out());
    return std::move(*c);
  }
  asio::io_context io;
  TestServer server;
};

TEST_F(QuicIdleTimeoutTest, SilentConnectionEndsAfterTheIdlePeriod) {
  const auto start = Clock::now();  // before the first packet: the period cannot start earlier
  auto conn = connect_with_short_idle();
  ASSERT_TRUE(conn) << conn.error().text();
  auto ended = run(io, conn->closed(), 10s);
  ASSERT_TRUE(ended) << "the idle timeout never fired";
  EXPECT_EQ(ended->kind(), ConnectionErrorKind::TimedOut) << ended->text();
  EXPECT_GE(Clock::now() - start, kIdle);
}

TEST_F(QuicIdleTimeoutTest, TrafficKeepsTheConnectionOpenAcrossSeveralIdlePeriods) {
  auto conn = connect_with_short_idle();
  ASSERT_TRUE(conn) << conn.error().text();
  // A datagram and its echo every sixth of the period, for six periods.
  constexpr int kRounds = 36;
  auto echoed = run(
      io,
      [&]() -> asio::awaitable<int> {
        asio::steady_timer cadence(co_await asio::this_coro::executor);
        int rounds = 0;
        for (; rounds < kRounds; ++rounds) {
          cadence.expires_after(kIdle / 6);
          co_await cadence.async_wait(asio::use_awaitable);
          if (!conn->send_datagram(Bytes::copy_from("keep"))) break;
          if (!co_await conn->read_datagram()) break;
        }
        co_return rounds;
      }(),
      30s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, kRounds);
  EXPECT_FALSE(conn->close_reason()) << conn->close_reason()->text();
  // Silent again: the timeout still comes.
  auto ended = run(io, conn->closed(), 10s);
  ASSERT_TRUE(ended) << "the idle timeout never fired after the traffic";
  EXPECT_EQ(ended->kind(), ConnectionErrorKind::TimedOut) << ended->text();
}

// The connection's end, or nullopt when it is still open after `period`.
asio::awaitable<std::optional<ConnectionError>> ended_within(Connection& conn,
                                                             std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  auto raced = co_await (conn.closed() || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(raced);
}

// The timeout in force is the smaller of the two ends': the keep-alive follows it whichever
// end set it, and an unanswered PING does not hold the connection open past it. The period is
// seconds long: a PING and its answer must make it within two thirds of it on a busy machine.
TEST(QuicKeepAlive, HoldsAQuietConnectionOpenUntilThePeerStopsAnswering) {
  constexpr std::chrono::milliseconds kKeepAliveIdle = 2s;
  struct Case {
    const char* what;
    std::chrono::milliseconds client_idle;
    std::vector<std::string> server_args;
  };
  const Case cases[] = {
      {"the client's timeout is shorter", kKeepAliveIdle, {}},
      {"the server's timeout is shorter",
       TransportConfig{}.max_idle_timeout,
       {"--idle-timeout-ms", std::to_string(kKeepAliveIdle.count())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    TestServer server;
    ASSERT_TRUE(server.start(c.server_args)) << server.error();
    auto config = testing::trusting(server);
    config.transport.max_idle_timeout = c.client_idle;
    config.transport.keep_alive = true;
    auto conn = run(io, connect(server.port(), "localhost", config));
    ASSERT_TRUE(conn && *conn);
    auto quiet = run(io, ended_within(**conn, 3 * kKeepAliveIdle), 30s);
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(*quiet) << "ended while the server answered: " << (*quiet)->text();
    const auto sent = (*conn)->stats().udp_tx_datagrams;

    server.pause();
    auto ended = run(io, (*conn)->closed(), 20s);
    ASSERT_TRUE(ended) << "the PINGs kept a connection to a silent server open";
    EXPECT_EQ(ended->kind(), ConnectionErrorKind::TimedOut) << ended->text();
    EXPECT_GT((*conn)->stats().udp_tx_datagrams, sent) << "no PING went out";
  }
}

TEST(QuicCloseWhenAcknowledged, LetsWrittenDataArriveOrGivesUpWhenNothingMoves) {
  struct Case {
    const char* what;
    bool server_stops;
  };
  const Case cases[] = {{"the server takes it all", false}, {"the server stops answering", true}};
  constexpr std::size_t kBytes = 2 << 20;
  constexpr auto kStall = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    TestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    auto conn = run(io, connect(server.port(), "localhost", testing::trusting(server)));
    ASSERT_TRUE(conn && *conn);
    if (c.server_stops) server.pause();
    auto written = run(io, [&]() -> asio::awaitable<bool> {
      auto stream = co_await (*conn)->open_uni();
      if (!stream) co_return false;
      if (!co_await stream->write_all(Bytes::from_vector(std::vector<std::uint8_t>(kBytes, 7))))
        co_return false;
      co_return stream->finish().has_value();
    }());
    ASSERT_TRUE(written && *written);
    // Far more is queued than one flight carries: a close at once would cut it off.
    (*conn)->close_when_acknowledged(9, "done", kStall);
    auto ended = run(io, (*conn)->closed(), 20s);
    ASSERT_TRUE(ended) << "the close never came";
    EXPECT_EQ(ended->kind(), ConnectionErrorKind::LocallyClosed) << ended->text();
    EXPECT_EQ(ended->code(), 9u);
    if (c.server_stops) continue;
    auto end = server.wait_event("stream_end");
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["bytes"], kBytes);
    EXPECT_FALSE(end->contains("reset"));
    auto closed = server.wait_event("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["error"], "closed by peer: done (code 9)");
  }
}

}  // namespace
}  // namespace ruvo_common::quic
