// Reads that take every received piece at once and writes that queue several pieces at once:
// what they hand over, and that they fail, end and give credit back as the single-piece
// calls do.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <ruvo_common/quic/connection.hpp>
#include <string>
#include <vector>

#include "quic/quic_test_support.hpp"
#include "quic/stream_state.hpp"

namespace ruvo_common::quic {
namespace {

using testing::connect;
using testing::run;
using testing::trusting;
using vesk_testing::TestServer;

std::string joined(const std::vector<Bytes>& pieces) {
  std::string out;
  for (const Bytes& p : pieces) out += p.as_string_view();
  return out;
}

// ---- what a batch takes from the received pieces ----

struct TakeCase {
  std::size_t max_total;
  std::vector<std::size_t> sizes;  // of the pieces handed over
  std::size_t left;                // bytes still waiting
};

TEST(StreamTakeAllTest, TakesWholePiecesInOrderAndCutsTheLastToTheLimit) {
  // Three pieces as three packets brought them: "abcde", "fgh", "ijklmno".
  const std::string all = "abcdefghijklmno";
  const TakeCase cases[] = {
      {100, {5, 3, 7}, 0},  // everything
      {15, {5, 3, 7}, 0},   // exactly everything
      {8, {5, 3}, 7},       // whole pieces up to the limit
      {6, {5, 1}, 9},       // the last piece cut
      {3, {3}, 12},         // the first piece cut
      {0, {}, 15},          // nothing
  };
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.max_total);
    asio::io_context io;
    detail::StreamState st(io.get_executor(), 3, false, false);
    const std::string_view parts[] = {"abcde", "fgh", "ijklmno"};
    for (auto p : parts) {
      st.received(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()), false);
    }
    auto pieces = st.take_all(c.max_total);
    std::vector<std::size_t> sizes;
    for (const Bytes& p : pieces) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.sizes);
    const std::string taken = joined(pieces);
    EXPECT_EQ(taken, all.substr(0, taken.size()));
    EXPECT_EQ(st.rx_bytes, c.left);
    // What is left follows on without a gap.
    std::string rest;
    while (!st.rx.empty()) rest += st.take(SIZE_MAX).as_string_view();
    EXPECT_EQ(taken + rest, all);
  }
}

// ---- over a connection to the loopback server ----

Bytes pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 251);
  return Bytes::from_vector(std::move(v));
}

// Small fixed receive windows: the server's echo stops after a few dozen packets unless every
// batch read gives its credit back.
ClientConfig small_windows(const TestServer& server) {
  ClientConfig config = trusting(server);
  config.transport.stream_receive_window = 32 * 1024;
  config.transport.max_stream_receive_window = 0;
  config.transport.receive_window = 64 * 1024;
  config.transport.max_receive_window = 0;
  return config;
}

struct EchoResult {
  std::string bytes;
  bool ended = false;
  std::size_t batches = 0;
  std::size_t most_pieces = 0;  // in one batch
  std::size_t over_limit = 0;   // batches above the limit, or empty ones
  std::optional<StreamError> error;
};

TEST(QuicBatchIoTest, BatchedWritesAndReadsKeepEveryByteInOrderThroughSmallWindows) {
  TestServer server;
  ASSERT_TRUE(server.start()) << server.error();
  asio::io_context io;
  auto conn = run(io, connect(server.port(), "localhost", small_windows(server)));
  ASSERT_TRUE(conn && *conn) << (conn ? conn->error().text() : "timed out");
  // Pieces of uneven sizes, written in batches of uneven counts.
  std::vector<Bytes> pieces;
  std::string expected;
  std::size_t total = 0;
  for (std::size_t i = 0; total < (3u << 20); ++i) {
    pieces.push_back(pattern(1 + (i * 7919) % 3000, static_cast<std::uint8_t>(i)));
    expected += pieces.back().as_string_view();
    total += pieces.back().size();
  }
  constexpr std::size_t kLimit = 20'000;
  auto result = run(
      io,
      [&]() -> asio::awaitable<EchoResult> {
        EchoResult r;
        auto st = co_await (*conn)->open_bi();
        if (!st) co_return r;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&pieces, send = std::move(st->send)]() mutable -> asio::awaitable<void> {
              std::size_t i = 0;
              for (std::size_t n = 1; i < pieces.size(); n = n % 97 + 1) {
                const std::size_t end = std::min(pieces.size(), i + n);
                std::vector<Bytes> batch(pieces.begin() + i, pieces.begin() + end);
                i = end;
                if (!co_await send.write_all(std::move(batch))) co_return;
              }
              (void)send.finish();
            },
            asio::detached);
        for (;;) {
          auto got = co_await st->recv.read_chunks(kLimit);
          if (!got) {
            r.error = got.error();
            co_return r;
          }
          if (!*got) break;
          ++r.batches;
          std::size_t size = 0;
          for (const Bytes& p : **got) size += p.size();
          if (size == 0 || size > kLimit) ++r.over_limit;
          r.most_pieces = std::max(r.most_pieces, (*got)->size());
          r.bytes += joined(**got);
        }
        r.ended = true;
        co_return r;
      }(),
      std::chrono::seconds(60));
  ASSERT_TRUE(result) << "the echo stalled";
  EXPECT_FALSE(result->error) << result->error->text();
  EXPECT_TRUE(result->ended);
  EXPECT_EQ(result->bytes.size(), expected.size());
  EXPECT_TRUE(result->bytes == expected) << "bytes lost, changed or reordered";
  EXPECT_EQ(result->over_limit, 0u);
  // Bursts of packets arrive together: some batch must have carried more than one.
  EXPECT_GT(result->most_pieces, 1u);
  // The server saw every byte of every batch, in order.
  auto end = server.wait_event("stream_end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["bytes"], expected.size());
}

TEST(QuicBatchIoTest, AnEmptyBatchOrEmptyPiecesQueueNothingAndKeepTheStreamUsable) {
  TestServer server;
  ASSERT_TRUE(server.start()) << server.error();
  asio::io_context io;
  auto conn = run(io, connect(server.port(), "localhost", trusting(server)));
  ASSERT_TRUE(conn && *conn);
  auto echoed = run(io, [&]() -> asio::awaitable<std::string> {
    auto st = co_await (*conn)->open_bi();
    if (!st) co_return "no stream";
    if (!co_await st->send.write_all(std::vector<Bytes>{})) co_return "empty batch refused";
    // Named and filled one by one: g++ 12 cannot put a braced list into a coroutine frame.
    std::vector<Bytes> batch(4);
    batch[1] = Bytes::copy_from("ab");
    batch[3] = Bytes::copy_from("c");
    if (!co_await st->send.write_all(std::move(batch))) co_return "batch refused";
    (void)st->send.finish();
    std::string out;
    for (;;) {
      auto got = co_await st->recv.read_chunks();
      if (!got) co_return got.error().text();
      if (!*got) co_return out;
      out += joined(**got);
    }
  }());
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "abc");
}

// ---- the end and the failures, as the single-piece read reports them ----

using Read = std::expected<std::optional<std::vector<Bytes>>, StreamError>;

asio::awaitable<Read> read_once(RecvStream& s, bool batched) {
  if (batched) co_return co_await s.read_chunks();
  auto one = co_await s.read_chunk();
  if (!one) co_return std::unexpected(one.error());
  if (!*one) co_return std::optional<std::vector<Bytes>>();
  std::vector<Bytes> piece(1);
  piece[0] = std::move(**one);
  co_return std::optional(std::move(piece));
}

std::string describe(const Read& r) {
  if (!r) return r.error().text();
  return *r ? "data" : "end";
}

struct Outcome {
  std::string bytes;
  std::optional<StreamErrorKind> error;  // none: the end
  std::uint64_t code = 0;                // of a reset
  std::string how;                       // the last read
  std::string again;                     // a read after it

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{" << o.bytes.size() << " bytes, " << o.how << ", then " << o.again << "}";
}

// Reads the stream to its end or failure, one piece or one batch per read, and once more.
asio::awaitable<Outcome> drain(RecvStream& s, bool batched) {
  Outcome o;
  for (;;) {
    auto got = co_await read_once(s, batched);
    if (got && *got) {
      o.bytes += joined(**got);
      continue;
    }
    o.how = describe(got);
    if (!got) {
      o.error = got.error().kind();
      o.code = got.error().code();
    }
    break;
  }
  o.again = describe(co_await read_once(s, batched));
  co_return o;
}

struct EndCase {
  const char* name;
  const char* mode;
  // Sets the stream up on a fresh connection; the receiving half to drain.
  asio::awaitable<RecvStream> (*setup)(Connection&, TestServer&);
  std::string bytes;
  std::optional<StreamErrorKind> error;
  std::uint64_t code;
};

asio::awaitable<RecvStream> echo_finished(Connection& conn, TestServer&) {
  auto st = co_await conn.open_bi();
  if (!st) co_return RecvStream();
  std::vector<Bytes> pieces;
  pieces.push_back(Bytes::copy_from("ab"));
  pieces.push_back(Bytes::copy_from("c"));
  (void)co_await st->send.write_all(std::move(pieces));
  (void)st->send.finish();
  co_return std::move(st->recv);
}

asio::awaitable<RecvStream> stopped_by_us(Connection& conn, TestServer&) {
  auto st = co_await conn.open_bi();
  if (!st) co_return RecvStream();
  (void)co_await st->send.write_all(Bytes::copy_from("abc"));
  (void)co_await st->recv.read_exact(3);
  (void)st->recv.stop(9);
  co_return std::move(st->recv);
}

asio::awaitable<RecvStream> connection_closed(Connection& conn, TestServer& server) {
  auto st = co_await conn.open_bi();
  if (!st) co_return RecvStream();
  (void)co_await st->send.write_all(Bytes::copy_from("abc"));
  (void)co_await st->recv.read_exact(3);
  (void)server.command({{"cmd", "close"}, {"code", 0x77}, {"reason", "bye"}});
  co_return std::move(st->recv);
}

// An HTTP/3 request stream that starts with a DATA frame: the server resets it.
asio::awaitable<RecvStream> reset_by_server(Connection& conn, TestServer&) {
  auto st = co_await conn.open_bi();
  if (!st) co_return RecvStream();
  static constexpr std::uint8_t kDataFrame[] = {0x00, 0x03, 'a', 'b', 'c'};
  (void)co_await st->send.write_all(Bytes::copy_from(std::span(kDataFrame)));
  (void)st->send.finish();
  co_return std::move(st->recv);
}

constexpr std::uint64_t kH3FrameUnexpected = 0x105;

class QuicBatchEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(QuicBatchEndTest, BatchedReadsEndAndFailAsSingleReadsDo) {
  const EndCase& c = GetParam();
  Outcome outcomes[2];
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "read_chunks" : "read_chunk");
    TestServer server;
    ASSERT_TRUE(server.start({"--mode", c.mode})) << server.error();
    asio::io_context io;
    auto conn = run(io, connect(server.port(), "localhost", trusting(server)));
    ASSERT_TRUE(conn && *conn);
    ASSERT_TRUE(server.wait_event("connected"));
    auto o = run(io, [&]() -> asio::awaitable<Outcome> {
      RecvStream s = co_await c.setup(**conn, server);
      co_return co_await drain(s, batched);
    }());
    ASSERT_TRUE(o) << "no outcome";
    EXPECT_EQ(o->bytes, c.bytes);
    EXPECT_EQ(o->error, c.error) << *o;
    if (c.error == StreamErrorKind::Reset) {
      EXPECT_EQ(o->code, c.code);
    }
    outcomes[batched] = *o;
  }
  EXPECT_EQ(outcomes[1], outcomes[0]);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ends, QuicBatchEndTest, ::testing::Values(
    EndCase{"End", "raw", echo_finished, "abc", std::nullopt, 0},
    EndCase{"StoppedByTheReader", "raw", stopped_by_us, "", StreamErrorKind::ClosedStream, 0},
    EndCase{"ConnectionClosed", "raw", connection_closed, "", StreamErrorKind::ConnectionLost, 0},
    EndCase{"ResetByThePeer", "h3", reset_by_server, "", StreamErrorKind::Reset,
            kH3FrameUnexpected}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace ruvo_common::quic
