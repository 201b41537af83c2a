// The lost-packet count of a connection under induced loss: a relay on 127.0.0.1 between the
// client and the loopback server drops every n-th packet the client sends once dropping is on,
// and the client's count is checked against what the relay dropped.
#include <gtest/gtest.h>

#include <array>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <ruvo_common/quic/connection.hpp>

#include "quic/quic_test_support.hpp"

namespace ruvo_common::quic {
namespace {

using namespace std::chrono_literals;
using testing::connect;
using testing::run;
using vesk_testing::TestServer;
using udp = asio::ip::udp;

// Forwards UDP between one client and the server; drops every `drop_every`-th packet from the
// client while `dropping` is set. Runs on the test's io_context.
class LossyRelay {
 public:
  LossyRelay(asio::io_context& io, std::uint16_t server_port, int drop_every)
      : state_(std::make_shared<State>(io, server_port, drop_every)) {
    asio::co_spawn(io, upstream(state_), asio::detached);
    asio::co_spawn(io, downstream(state_), asio::detached);
  }
  ~LossyRelay() {
    std::error_code ec;
    state_->front.close(ec);
    state_->back.close(ec);
  }
  std::uint16_t port() const { return state_->front.local_endpoint().port(); }
  void set_dropping(bool on) { state_->dropping = on; }
  int dropped() const { return state_->dropped; }

 private:
  struct State {
    State(asio::io_context& io, std::uint16_t server_port, int drop_every)
        : front(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          back(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          server(asio::ip::make_address("127.0.0.1"), server_port),
          drop_every(drop_every) {}
    udp::socket front;  // the client's side
    udp::socket back;   // the server's side
    udp::endpoint server;
    udp::endpoint client;
    int drop_every;
    bool dropping = false;
    int seen = 0;
    int dropped = 0;
  };

  static asio::awaitable<void> upstream(std::shared_ptr<State> s) {
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      std::error_code ec;
      udp::endpoint from;
      auto n = co_await s->front.async_receive_from(asio::buffer(buf), from,
                                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !s->front.is_open()) co_return;
      if (ec) continue;
      s->client = from;
      if (s->dropping && ++s->seen % s->drop_every == 0) {
        ++s->dropped;
        continue;
      }
      s->back.send_to(asio::buffer(buf.data(), n), s->server, 0, ec);
    }
  }
  static asio::awaitable<void> downstream(std::shared_ptr<State> s) {
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      std::error_code ec;
      udp::endpoint from;
      auto n = co_await s->back.async_receive_from(asio::buffer(buf), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !s->back.is_open()) co_return;
      if (ec) continue;
      s->front.send_to(asio::buffer(buf.data(), n), s->client, 0, ec);
    }
  }

  std::shared_ptr<State> state_;
};

// What a loss count may reach for `dropped` packets dropped on the way: late acknowledgements
// on a busy machine turn a few delivered packets into declared losses.
std::uint64_t spurious_bound(std::uint64_t dropped) { return dropped + dropped / 4 + 3; }

class QuicLostPacketsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }
  asio::io_context io;
  TestServer server;
};

TEST_F(QuicLostPacketsTest, PacketsDroppedOnTheWayAreCountedLost) {
  LossyRelay relay(io, server.port(), 10);
  auto conn = run(io, connect(relay.port(), "localhost", testing::trusting(server)));
  ASSERT_TRUE(conn && *conn);
  auto& c = **conn;
  EXPECT_EQ(c.stats().lost_packets, 0u);
  relay.set_dropping(true);

  // A stream of 1 MiB, done when all of it is acknowledged.
  auto acked = run(
      io,
      [&]() -> asio::awaitable<bool> {
        auto st = co_await c.open_uni();
        if (!st) co_return false;
        std::vector<std::uint8_t> block(64 << 10, 0x6b);
        for (int i = 0; i < 16; ++i) {
          if (!co_await st->write_all(Bytes::copy_from(block))) co_return false;
        }
        if (!st->finish()) co_return false;
        auto stopped = co_await st->stopped();
        co_return stopped && !*stopped;
      }(),
      30s);
  ASSERT_TRUE(acked && *acked);
  const std::uint64_t stream_lost = c.stats().lost_packets;
  const int stream_dropped = relay.dropped();
  ASSERT_GT(stream_dropped, 20);
  // Every dropped packet carried stream data, except perhaps a few acknowledgements alone. A
  // loaded machine may delay an acknowledgement past the time threshold, and such a packet is
  // declared lost although it arrived: a few more than dropped are allowed, never many.
  EXPECT_LE(stream_lost, spurious_bound(static_cast<std::uint64_t>(stream_dropped)));
  EXPECT_GE(stream_lost, static_cast<std::uint64_t>(stream_dropped) * 3 / 4);

  // Datagrams, several to a packet: a packet counts once, however many it carried.
  const Bytes datagram = Bytes::from_vector(std::vector<std::uint8_t>(100, 0x64));
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(c.send_datagram(datagram));
  // All in packets, then a stream write, acknowledged: the packets sent before it are settled.
  auto packed = run(
      io,
      [&]() -> asio::awaitable<bool> {
        asio::steady_timer poll(co_await asio::this_coro::executor);
        while (c.stats().datagrams_sent + c.stats().datagrams_unsent < 400) {
          poll.expires_after(1ms);
          co_await poll.async_wait(asio::use_awaitable);
        }
        co_return true;
      }(),
      30s);
  ASSERT_TRUE(packed && *packed);
  auto settled = run(
      io,
      [&]() -> asio::awaitable<bool> {
        auto st = co_await c.open_uni();
        if (!st) co_return false;
        if (!co_await st->write_all(Bytes::copy_from("after")) || !st->finish()) co_return false;
        auto stopped = co_await st->stopped();
        co_return stopped && !*stopped;
      }(),
      30s);
  ASSERT_TRUE(settled && *settled);
  relay.set_dropping(false);
  const auto stats = c.stats();
  const std::uint64_t dropped_since = static_cast<std::uint64_t>(relay.dropped() - stream_dropped);
  ASSERT_GT(stats.datagrams_lost, 0u);
  EXPECT_GT(stats.lost_packets, stream_lost);
  // A packet that carried both datagrams and the closing stream's frame counts in each.
  EXPECT_LE(stats.lost_packets - stream_lost, spurious_bound(dropped_since));
  EXPECT_LT(stats.lost_packets - stream_lost, stats.datagrams_lost);
}

}  // namespace
}  // namespace ruvo_common::quic
