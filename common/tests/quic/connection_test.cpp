/*
 * Exercises an established Connection against a loopback TestServer: the handshake's SNI and ALPN,
 * datagram size limits and echoes, close codes in both directions, stream echo beyond the
 * flow-control windows, read_exact failing early, reset codes, a thousand server-opened
 * unidirectional streams, stream priority, datagram sends from another thread, the datagram
 * handler, and the close that follows dropping the last handle. The fixture starts one server per
 * test, and connect_trusted connects to it on the fixture's io_context. What the peer saw is
 * checked through the server's events and command replies. pump_event, which is handed the
 * io_context, is used wherever the client must keep running before the server can report.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <string>
#include <thread>
#include <vector>

#include "quic/quic_test_support.hpp"

namespace ruvo_common::quic {
namespace {

using testing::connect;
using testing::run;
using testing::trusting;
using vesk_testing::TestServer;

// Byte i is seed + 7*i, wrapping at 256 (seed 1 gives 1, 8, 15, ...), so different sizes and seeds
// give different contents and an echo can be matched to the datagram that caused it.
Bytes sample_bytes(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return Bytes::from_vector(std::move(v));
}

void run_void_ok(asio::io_context& io, asio::awaitable<void> aw) {
  testing::run_void(io, std::move(aw));
}

class QuicConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }
  // When run gives up before the connect coroutine finishes, the result is turned into
  // ConnectionError::timed_out, so callers handle one expected type. The name is the server name
  // the client connects with.
  [[nodiscard]] std::expected<Connection, ConnectionError> connect_trusted(
      std::string name = "localhost") {
    auto c = run(io, connect(server.port(), name, trusting(server)));
    if (!c) return std::unexpected(ConnectionError::timed_out());
    return std::move(*c);
  }
  asio::io_context io;
  TestServer server;
};

TEST_F(QuicConnectionTest, HandshakeWithTrustedCertificateSendsSniAndAlpn) {
  auto conn = connect_trusted();
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->alpn(), "h3");
  auto ev = server.wait_event("connected");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["sni"], "localhost");
  EXPECT_EQ((*ev)["alpn"], "h3");
}

TEST_F(QuicConnectionTest, AddressLiteralIsVerifiedAgainstIpNameAndSendsNoSni) {
  auto conn = connect_trusted("127.0.0.1");
  ASSERT_TRUE(conn) << conn.error().text();
  auto ev = server.wait_event("connected");
  ASSERT_TRUE(ev);
  // An empty SNI: the client did not send the address literal as a server name.
  EXPECT_EQ((*ev)["sni"], "");
}

TEST_F(QuicConnectionTest, DatagramsEchoUpToTheMaximumAndLargerOnesAreRefused) {
  auto conn = connect_trusted();
  ASSERT_TRUE(conn) << conn.error().text();
  auto max = conn->max_datagram_size();
  ASSERT_TRUE(max);
  // The starting maximum must lie between 1100 and 1500 bytes.
  EXPECT_GE(*max, 1100u);
  EXPECT_LT(*max, 1500u);
  // The maximum grows as path MTU discovery proceeds: ask for it before each send (the
  // io_context does not run between the question and the send).
  for (int step = 0; step < 4; ++step) {
    std::size_t now_max = *conn->max_datagram_size();
    // The sizes cover 1, 100, one below the current maximum and exactly the maximum.
    std::size_t size = std::array<std::size_t, 4>{1, 100, now_max - 1, now_max}[step];
    auto sent = conn->send_datagram(sample_bytes(size, static_cast<std::uint8_t>(size)));
    ASSERT_TRUE(sent) << size << ": " << sent.error().text();
    auto echo = run(io, conn->read_datagram());
    ASSERT_TRUE(echo && *echo) << "no echo of " << size;
    EXPECT_EQ(**echo, sample_bytes(size, static_cast<std::uint8_t>(size))) << size;
  }
  for (int step = 0; step < 2; ++step) {
    std::size_t now_max = *conn->max_datagram_size();
    // One byte over the current maximum, and 70000, which is larger than any UDP datagram can
    // carry; both must be refused at once with a TooLarge error naming the limit.
    std::size_t size = step == 0 ? now_max + 1 : 70000;
    auto refused = conn->send_datagram(sample_bytes(size));
    ASSERT_FALSE(refused) << size;
    EXPECT_EQ(refused.error().kind(), SendDatagramErrorKind::TooLarge);
    EXPECT_EQ(refused.error().text(),
              fmt::format("datagram too large ({} bytes, at most {})", size, now_max));
  }
  // The queue did not stall behind a refused datagram.
  ASSERT_TRUE(conn->send_datagram(sample_bytes(10)));
  auto echo = run(io, conn->read_datagram());
  ASSERT_TRUE(echo && *echo);
  EXPECT_EQ(**echo, sample_bytes(10));
  auto record = server.command({{"cmd", "record"}});
  // Five datagrams reached the server: the four from the first loop and the one just sent. The two
  // refused ones never left the client.
  EXPECT_EQ(record["datagram_total"], 5) << record.dump();
  EXPECT_GT(conn->stats().datagrams_sent, 4u);
  EXPECT_GT(conn->stats().udp_rx_bytes, 0u);
}

TEST_F(QuicConnectionTest, ServerCloseCodeAndReasonReachTheClient) {
  auto conn = connect_trusted();
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(server.wait_event("connected"));
  EXPECT_EQ(server.command({{"cmd", "close"}, {"code", 0x1234}, {"reason", "scripted bye"}})["ok"],
            true);
  auto error = run(io, conn->closed());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ConnectionErrorKind::ApplicationClosed);
  EXPECT_EQ(error->code(), 0x1234u);
  EXPECT_EQ(error->reason(), "scripted bye");
  // The code appears in decimal in the text: 0x1234 is 4660.
  EXPECT_EQ(error->text(), "closed by peer: scripted bye (code 4660)");
  // Everything waiting on the connection ends with the same reason.
  auto dgram = run(io, conn->read_datagram());
  ASSERT_TRUE(dgram);
  ASSERT_FALSE(*dgram);
  // A pending or later read_datagram fails with the very same error that closed() returned.
  EXPECT_EQ(dgram->error(), *error);
  EXPECT_EQ(conn->send_datagram(sample_bytes(5)).error().kind(),
            SendDatagramErrorKind::ConnectionLost);
}

// A close right after the handshake completes would travel in Handshake packets, where an
// application close loses its code and reason; it must wait for confirmation.
TEST_F(QuicConnectionTest, ClientCloseRightAfterHandshakeKeepsCodeAndReason) {
  auto conn = connect_trusted();
  ASSERT_TRUE(conn) << conn.error().text();
  // The close is issued as soon as the handshake returns, which is the case the comment above
  // describes.
  conn->close(7, "client bye");
  auto local = run(io, conn->closed());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->kind(), ConnectionErrorKind::LocallyClosed);
  auto seen = testing::pump_event(io, server, "closed");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["error"], "closed by peer: client bye (code 7)");
}

TEST_F(QuicConnectionTest, BidiStreamEchoesBytesExactlyBeyondTheFlowControlWindows) {
  auto conn = connect_trusted();
  ASSERT_TRUE(conn) << conn.error().text();
  // 3 MiB: three times the stream window, so credit must come back as data is read.
  const Bytes data = sample_bytes(3 << 20, 9);
  auto echoed = run(
      io,
      [&]() -> asio::awaitable<std::expected<Bytes, StreamError>> {
        auto st = co_await conn->open_bi();
        if (!st) co_return std::unexpected(StreamError::connection_lost(st.error()));
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&data, send = std::move(st->send)]() mutable -> asio::awaitable<void> {
              for (std::size_t off = 0; off < data.size(); off += 100'000) {
                if (!co_await send.write_all(data.slice(off, off + 100'000))) co_return;
              }
              (void)send.finish();
            },
            asio::detached);
        auto all = co_await st->recv.read_exact(data.size());
        if (!all) co_return all;
        // After exactly the sent bytes, the next read must report the end as an empty optional.
        // Further data or an error is turned into a ClosedStream failure.
        auto end = co_await st->recv.read_chunk();
        if (!end || *end) co_return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
        co_return all;
      }(),
      std::chrono::seconds(30));
  ASSERT_TRUE(echoed);
  ASSERT_TRUE(*echoed) << echoed->error().text();
  EXPECT_TRUE(**echoed == data);
  auto end = server.wait_event("stream_end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["bytes"], data.size());
}

TEST_F(QuicConnectionTest, ReadExactOfAFinishedStreamFailsAndResetCodeReachesTheServer) {
  auto conn = connect_trusted();
  ASSERT_TRUE(conn) << conn.error().text();
  auto result = run(io, [&]() -> asio::awaitable<std::optional<StreamError>> {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return std::nullopt;
    (void)co_await bi->send.write_all(Bytes::copy_from("abc"));
    (void)bi->send.finish();
    // Fails because the stream ends after three bytes; the result is only inspected at the end, so
    // the reset below runs either way.
    auto exact = co_await bi->recv.read_exact(4);  // the echo has 3 bytes, then the end
    // Reset a stream the server has surely seen (its echo came back).
    auto other = co_await conn->open_bi();
    if (!other) co_return std::nullopt;
    (void)co_await other->send.write_all(Bytes::copy_from("partial"));
    (void)co_await other->recv.read_exact(7);
    (void)other->send.reset(77);
    if (exact) co_return std::nullopt;
    co_return exact.error();
  }());
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->kind(), StreamErrorKind::FinishedEarly);
  EXPECT_EQ((*result)->text(), "stream finished early");
  // The predicate skips stream_end events without a reset field, such as the one from the first
  // stream.
  auto reset = testing::pump_event(io, server, "stream_end", std::chrono::seconds(5),
                                   [](const auto& j) { return j.contains("reset"); });
  ASSERT_TRUE(reset);
  EXPECT_EQ((*reset)["reset"], 77);
}

// ngtcp2 0.12.1 never closes streams the server opened and never refills their credit: the
// layer must end them itself and give the credit back, or the 21st stream would never come.
TEST_F(QuicConnectionTest, ThousandServerOpenedUniStreamsArriveUnderALimitOfTwenty) {
  auto conn = connect_trusted();
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(server.wait_event("connected"));
  constexpr int kStreams = 1000;
  // Asks the server to open kStreams unidirectional streams, each carrying the bytes the loop
  // below compares with "abc".
  auto id = server.send({{"cmd", "open_uni"}, {"count", kStreams}, {"data", "616263"}});
  auto read = run(
      io,
      [&]() -> asio::awaitable<int> {
        int complete = 0;
        for (int i = 0; i < kStreams; ++i) {
          auto st = co_await conn->accept_uni();
          if (!st) break;
          auto body = co_await st->read_exact(3);
          auto end = co_await st->read_chunk();
          // A stream counts only if its body matches and the following read reports a clean end.
          if (body && *body == Bytes::copy_from("abc") && end && !*end) ++complete;
        }
        co_return complete;
      }(),
      std::chrono::seconds(60));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, kStreams);
  // The server's reply to the open_uni command must report success.
  auto reply = server.wait_reply(id);
  EXPECT_EQ(reply["ok"], true) << reply.dump();
}

TEST_F(QuicConnectionTest, HigherPriorityStreamIsSentFirst) {
  // The test runs twice, giving priority 5 to the second stream and then to the first, so open
  // order alone cannot pass it.
  for (bool second_first : {true, false}) {
    auto conn = connect_trusted();
    ASSERT_TRUE(conn) << conn.error().text();
    std::int64_t expected_first = -1;
    run_void_ok(io, [&]() -> asio::awaitable<void> {
      auto a = co_await conn->open_uni();
      auto b = co_await conn->open_uni();
      if (!a || !b) co_return;
      (second_first ? b : a)->set_priority(5);
      expected_first = (second_first ? b : a)->id();
      // Queued in one turn of the io_context: the scheduler alone decides the order.
      (void)co_await a->write_all(sample_bytes(400'000));
      (void)co_await b->write_all(sample_bytes(400'000));
      (void)a->finish();
      (void)b->finish();
    }());
    // The first stream the server sees end must be the one with the higher priority.
    auto first = testing::pump_event(io, server, "stream_end");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["stream"], expected_first) << "second_first=" << second_first;
    // The second end is waited for as well, so the next connection starts from a quiet server.
    ASSERT_TRUE(testing::pump_event(io, server, "stream_end"));
  }
}

TEST_F(QuicConnectionTest, OtherThreadsSendDatagramsAndReadStatistics) {
  auto conn = connect_trusted();
  ASSERT_TRUE(conn) << conn.error().text();
  constexpr int kCount = 100;
  // Incremented only on the io thread and read after join.
  int echoes = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (echoes < kCount) {
          if (!co_await conn->read_datagram()) break;
          ++echoes;
        }
        // Stopping the io_context ends run_for as soon as every echo has arrived, rather than
        // after the full ten seconds.
        io.stop();
      },
      asio::detached);
  // Earlier calls to run may have left the io_context stopped; without restart, run_for would
  // return at once.
  io.restart();
  std::thread io_thread([&] { io.run_for(std::chrono::seconds(10)); });
  std::uint64_t seen_sent = 0;
  // Sends and statistic reads happen on this thread while the io thread receives. The largest
  // count seen here can never exceed the number of sends made.
  for (int i = 0; i < kCount; ++i) {
    EXPECT_TRUE(conn->send_datagram(sample_bytes(100, static_cast<std::uint8_t>(i))));
    seen_sent = std::max(seen_sent, conn->stats().datagrams_sent);
  }
  io_thread.join();
  EXPECT_EQ(echoes, kCount);
  EXPECT_EQ(conn->stats().datagrams_sent, static_cast<std::uint64_t>(kCount));
  EXPECT_EQ(conn->stats().datagrams_received, static_cast<std::uint64_t>(kCount));
  EXPECT_LE(seen_sent, static_cast<std::uint64_t>(kCount));
}

// The server echoes every datagram: a ping-pong driven from the handler alone runs only if
// what the handler sends goes out, and afterwards sends from outside it still post a write.
TEST_F(QuicConnectionTest, DatagramHandlerAnswersFromInsideAndLeavesReadDatagramEmpty) {
  auto conn = connect_trusted();
  ASSERT_TRUE(conn) << conn.error().text();
  // Echoes that arrive before there is a handler wait for it, then reach it at once.
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(conn->send_datagram(sample_bytes(20, i)));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The io_context is run in 2 ms slices until all three echoes are counted, before any handler
  // exists.
  while (conn->stats().datagrams_received < 3 && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(conn->stats().datagrams_received, 3u);
  constexpr int kRounds = 50;
  std::vector<Bytes> got;
  bool read_returned = false;
  // The first three calls deliver the early echoes. After that, each echo triggers a send whose
  // seed is the current count: at count 3 it sends seed 3, whose echo becomes got[3]. The sends
  // stop once the count reaches 3 + kRounds.
  conn->on_datagram([&](Bytes d) {
    got.push_back(d);
    if (got.size() >= 3 && got.size() < 3 + kRounds) {
      (void)conn->send_datagram(sample_bytes(30, static_cast<std::uint8_t>(got.size())));
    }
  });
  // This read is pending the whole time the handler is set; it must not complete while the handler
  // takes every datagram.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await conn->read_datagram();
        read_returned = true;
      },
      asio::detached);
  while (got.size() < 3 + kRounds && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(got.size(), 3u + kRounds);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], sample_bytes(20, i));
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(got[3 + i], sample_bytes(30, static_cast<std::uint8_t>(3 + i))) << i;
  }
  // A send from outside the handler posts its own write.
  ASSERT_TRUE(conn->send_datagram(sample_bytes(40, 9)));
  while (got.size() < 4 + kRounds && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(got.size(), 4u + kRounds);
  EXPECT_EQ(got.back(), sample_bytes(40, 9));
  EXPECT_FALSE(read_returned);
  // Without the handler, read_datagram gets the next one.
  conn->on_datagram({});
  ASSERT_TRUE(conn->send_datagram(sample_bytes(50, 5)));
  while (!read_returned && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(read_returned);
  // The datagram went to the read only, not to the handler.
  EXPECT_EQ(got.size(), 4u + kRounds);
}

TEST_F(QuicConnectionTest, DroppingTheLastHandleClosesWithCodeZero) {
  {
    auto conn = connect_trusted();
    ASSERT_TRUE(conn) << conn.error().text();
    auto stream = run(io, conn->open_uni());
    ASSERT_TRUE(stream && *stream);
    ASSERT_TRUE(server.wait_event("connected"));
    // The stream still holds the connection open after the Connection handle is gone.
    conn = std::unexpected(ConnectionError::timed_out());
    io.restart();
    io.poll();
    auto record = server.command({{"cmd", "connections"}});
    EXPECT_EQ(record["connections"][0]["closed"], false);
  }
  auto seen = testing::pump_event(io, server, "closed");
  ASSERT_TRUE(seen);
  // Once the stream, the last handle, is gone, the server sees a close with code 0.
  EXPECT_EQ((*seen)["error"], "closed by peer: 0");
}
}  // namespace
}  // namespace ruvo_common::quic
