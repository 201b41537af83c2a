// Server-opened unidirectional streams against the loopback server: the server's control
// stream and its faults, WebTransport streams with their hellos, and stream credit.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <deque>
#include <ruvo_common/log.hpp>
#include <ruvo_common/room_stream/codec.hpp>
#include <ruvo_common/session/incoming_uni.hpp>
#include <ruvo_common/session/opening.hpp>
#include <ruvo_common/timeout.hpp>

#include "h3/wt_test_support.hpp"
#include "session/incoming_uni_peer.hpp"

namespace ruvo_common::h3::test {
namespace {

using session::IncomingUniStream;
using session::IncomingUniStreams;

std::string hello_hex(std::uint64_t address) {
  api::ruvo::room::UniHello hello{{api::SocketAddress(address), 0, -1}};
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(room_stream::MsgPackEncoder{}.encode(hello, out));
  return hex(out);
}

// Polls the sequence in the background, keeping what it yields.
struct Drain {
  std::deque<IncomingUniStream> got;
  bool ended = false;
};

asio::awaitable<void> drain(std::shared_ptr<IncomingUniStreams> seq, std::shared_ptr<Drain> out) {
  for (;;) {
    auto s = co_await seq->next();
    if (!s) break;
    out->got.push_back(std::move(*s));
  }
  out->ended = true;
}

class UniStreamsTest : public WebTransportTest {
 protected:
  // Connects, opens the session and starts polling the server's uni streams.
  void open(uni_streams::AcceptorOptions options = {}) {
    conn = connect();
    ASSERT_TRUE(conn);
    auto sid = run(io, session::h3_connect(conn, "/"));
    ASSERT_TRUE(sid && *sid);
    seq = std::make_shared<IncomingUniStreams>(conn, options);
    asio::co_spawn(io, drain(seq, out), asio::detached);
  }
  // Runs the client until `n` streams were taken.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out->got.size() < n && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
    return out->got.size() >= n;
  }
  void pump(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }
  // Runs the client until `done()` holds; false when it did not within the timeout.
  template <class F>
  bool pump_until(F done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      pump(std::chrono::milliseconds(2));
    return done();
  }

  quic::Connection conn;
  std::shared_ptr<IncomingUniStreams> seq;
  std::shared_ptr<Drain> out = std::make_shared<Drain>();
};

asio::awaitable<void> drain_count(std::shared_ptr<IncomingUniStreams> seq, std::size_t* n) {
  for (;;) {
    auto s = co_await seq->next();
    if (!s) co_return;
    ++*n;
  }
}

TEST_F(UniStreamsTest, ServerControlStreamFaultsCloseWithTheirCodes) {
  struct Case {
    json cfg;
    std::uint64_t code;
    std::string reason;
    std::string log;  // an ERROR line of ruvo_common::h3::uni_streams, or "" for none
  };
  std::vector<Case> cases = {
      {{{"control", "0400"}},
       0x10A,
       "datagrams must be enabled",
       "rejected connection because of invalid settings: datagrams must be enabled"},
      {{{"control", "04023302"}}, 0x10A, "datagrams must be enabled", "rejected connection"},
      {{{"settings", "no_datagrams"}}, 0x10A, "datagrams must be enabled", "rejected connection"},
      {{{"control", "000178"}}, 0x109, "first frame must be a valid settings frame", ""},
      {{{"control", ""}, {"control_fin", true}},
       0x109,
       "first frame must be a valid settings frame",
       ""},
      {{{"control", "04BFFFFFFF"}}, 0x109, "first frame must be a valid settings frame", ""},
      // Accepted SETTINGS (one datagram setting suffices), a reserved frame ignored, GOAWAY not.
      {{{"control", "04023301"}, {"control_after", "2100070100"}},
       0x105,
       "received unknown frame in control stream",
       "received unknown frame of type 0x07 in control stream"},
      {{{"control", "040580FFD27701"}, {"control_after", "0400"}},
       0x105,
       "received forbidden frame in control stream",
       "received unexpected Settings("},
      {{{"control_fin", true}}, 0x104, "control stream closed", ""},
      {{{"control_after", "0080100000"}},
       0x106,
       "unexpected error",
       "unexpected error in control: TooLarge(0x00)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cfg.dump());
    ASSERT_EQ(server.command({{"cmd", "wt_config_reset"}})["ok"], true);
    configure(c.cfg);
    log::CaptureSink logs;
    conn = connect();
    ASSERT_TRUE(conn);
    auto s = std::make_shared<IncomingUniStreams>(conn);
    asio::co_spawn(io, drain(s, std::make_shared<Drain>()), asio::detached);
    EXPECT_EQ(server_close_text(), peer_close_text(c.code, c.reason));
    // The caller sees the same code and reason, not only the log.
    auto reason = conn.close_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind(), quic::ConnectionErrorKind::LocallyClosed);
    EXPECT_EQ(reason->code(), c.code);
    EXPECT_EQ(reason->reason(), c.reason);
    EXPECT_EQ(reason->text(), fmt::format("closed: {} (code {})", c.reason, c.code));
    if (c.log.empty()) {
      for (auto& r : logs.records()) {
        EXPECT_FALSE(r.level == log::Level::Error && r.target == "ruvo_common::h3::uni_streams")
            << r.message;
      }
    } else {
      EXPECT_EQ(logs.count("ruvo_common::h3::uni_streams", c.log), 1u);
    }
  }
}

TEST_F(UniStreamsTest, StreamsArriveWithHellosAndTheBytesBeyondThem) {
  open();
  for (std::uint64_t a : {1, 2, 3}) {
    ASSERT_EQ(command({{"cmd", "wt_open_uni"}, {"data", hello_hex(a) + "deadbeef"}})["ok"], true);
  }
  ASSERT_EQ(command({{"cmd", "wt_open_uni"}, {"session", 7}, {"data", hello_hex(4)}})["ok"], true);
  ASSERT_TRUE(wait_for(4));
  EXPECT_EQ(session::test::IncomingUniStreamsPeer::tracker(*seq)->open(), 4u);
  // Hellos are read concurrently: the order is the order they completed in.
  std::sort(out->got.begin(), out->got.end(), [](auto& a, auto& b) {
    return a.hello.socket.address.value < b.hello.socket.address.value;
  });
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto& s = out->got[i];
    EXPECT_EQ(s.hello.socket.address.value, i + 1);
    EXPECT_EQ(s.hello.socket.label, -1);
    EXPECT_EQ(s.session_id.value(), 0u);
    auto [stream, rest] = std::move(s.stream).into_parts();
    std::vector<std::uint8_t> beyond;
    for (auto& b : rest.buffers()) beyond.insert(beyond.end(), b.begin(), b.end());
    // What did not come with the hello's packet comes from the stream.
    while (beyond.size() < 4) {
      auto chunk = run(io, stream.read_chunk(100));
      ASSERT_TRUE(chunk && *chunk);
      beyond.insert(beyond.end(), (*chunk)->begin(), (*chunk)->end());
    }
    EXPECT_EQ(hex(beyond), "deadbeef");
  }
  // The session id is handed on, not judged.
  EXPECT_EQ(out->got[3].session_id.value(), 7u);
  out->got.clear();
  EXPECT_EQ(session::test::IncomingUniStreamsPeer::tracker(*seq)->open(), 0u);
}

TEST_F(UniStreamsTest, BadStreamsAreDroppedAndTheNextOneStillArrives) {
  open({.header_limit = std::chrono::milliseconds(300)});
  struct Case {
    json cmd;
    std::string target, text;
  };
  std::vector<Case> cases = {
      // Ends right after its session id.
      {{{"data", ""}}, "ruvo_common::streams", "unexpected end of file"},
      // A value that is no UniHello.
      {{{"data", "81a3666f6f00"}},
       "ruvo_common::streams",
       "reading hello for new uni stream failed"},
      // A hello that never completes.
      {{{"data", "81a6536f636b6574"}, {"fin", false}},
       "ruvo_common::streams",
       "deadline has elapsed"},
      // A hello growing beyond what is held for one.
      {{{"data", "81a6536f636b6574db00100000" + std::string(40000, 'a')}, {"fin", false}},
       "ruvo_common::streams",
       "value larger than 16384 bytes"},
      // A stream type nobody knows.
      {{{"header", false}, {"data", "21"}},
       "ruvo_common::h3::uni_streams",
       "failed reading stream type: No discriminant in enum `StreamType` matches the value `33`"},
      // Push streams are refused.
      {{{"header", false}, {"data", "0100"}},
       "ruvo_common::h3::uni_streams",
       "h3 push not implemented"},
      // A type that never completes.
      {{{"header", false}, {"data", "40"}, {"fin", false}}, "", ""},
  };
  std::uint64_t address = 100;
  for (auto& c : cases) {
    SCOPED_TRACE(c.cmd.dump());
    log::CaptureSink logs;
    json cmd = c.cmd;
    cmd["cmd"] = "wt_open_uni";
    ASSERT_EQ(command(cmd)["ok"], true);
    ASSERT_EQ(command({{"cmd", "wt_open_uni"}, {"data", hello_hex(++address)}})["ok"], true);
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(out->got.front().hello.socket.address.value, address);
    out->got.clear();
    if (!c.text.empty()) {
      // The good stream does not wait for the bad one: its verdict may come later.
      EXPECT_TRUE(pump_until([&] { return logs.count(c.target, c.text) > 0; }));
      EXPECT_EQ(logs.count(c.target, c.text), 1u);
    }
  }
  auto tracker = session::test::IncomingUniStreamsPeer::tracker(*seq);
  EXPECT_TRUE(pump_until([&] { return tracker->open() == 0; }));
  // The connection lives on through all of that.
  EXPECT_FALSE(conn.close_reason());
}

// A hostile server opens streams that stop short of their type, their session id or their
// hello, and keeps them open; a real stream opened after them is handed on at once, long
// before any of them reaches its header limit.
TEST_F(UniStreamsTest, SilentStreamsDoNotHoldBackALaterOne) {
  open({.header_limit = std::chrono::hours(1)});
  const std::vector<json> silent = {
      {{"header", false}, {"data", "40"}, {"count", 4}},    // half a stream type
      {{"header", false}, {"data", "5440"}, {"count", 4}},  // half a session id
      {{"data", ""}, {"count", 6}},                         // no hello at all
      {{"data", "81a6536f636b6574"}, {"count", 6}},         // half a hello
  };
  for (json cmd : silent) {
    cmd["cmd"] = "wt_open_uni";
    cmd["fin"] = false;
    ASSERT_EQ(command(cmd)["ok"], true) << cmd.dump();
  }
  ASSERT_EQ(command({{"cmd", "wt_open_uni"}, {"data", hello_hex(42)}})["ok"], true);
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(out->got.front().hello.socket.address.value, 42u);
  EXPECT_FALSE(conn.close_reason());
}

// At most max_pending streams are read at once: beyond that the client accepts no more until
// one is done, so what a server can make it hold stays bounded.
TEST_F(UniStreamsTest, PendingStreamsAreBounded) {
  open({.header_limit = std::chrono::milliseconds(600), .max_pending = 4});
  ASSERT_EQ(command({{"cmd", "wt_open_uni"}, {"data", ""}, {"fin", false}, {"count", 10}})["ok"],
            true);
  ASSERT_EQ(command({{"cmd", "wt_open_uni"}, {"data", hello_hex(7)}})["ok"], true);
  auto tracker = session::test::IncomingUniStreamsPeer::tracker(*seq);
  std::uint32_t most = 0;
  EXPECT_TRUE(pump_until([&] {
    most = std::max(most, tracker->open());
    return !out->got.empty();
  }));
  // Hellos are read for four streams at once, and the acceptor holds at most four more whose
  // headers it read.
  EXPECT_EQ(most, 8u);
  ASSERT_EQ(out->got.size(), 1u);
  EXPECT_EQ(out->got.front().hello.socket.address.value, 7u);
}

// Values after the hello are bounded too when the reader names no bound.
TEST_F(UniStreamsTest, ValuesAfterTheHelloAreBoundedByDefault) {
  open();
  // A bin value announcing 2 MiB, of which a little more than the default bound arrives.
  const std::string big = "c600200000" + std::string(2 * (session::kMaxValueBytes + 4096), '0');
  ASSERT_EQ(command({{"cmd", "wt_open_uni"},
                     {"data", hello_hex(5) + "a3616263" + big},
                     {"fin", false}})["ok"],
            true);
  ASSERT_TRUE(wait_for(1));
  auto& stream = out->got.front().stream;
  auto first = run(io, stream.next());
  ASSERT_TRUE(first && *first && **first);
  EXPECT_EQ(hex(std::vector<std::uint8_t>((**first)->begin(), (**first)->end())), "a3616263");
  auto second = run(io, stream.next());
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().text(),
            fmt::format("value larger than {} bytes", session::kMaxValueBytes));
}

// A sequence moved while its tasks run and released while streams are still being read stops
// accepting: a sequence made afterwards gets the next stream.
TEST_F(UniStreamsTest, AReleasedSequenceStopsAccepting) {
  conn = connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run(io, session::h3_connect(conn, "/")));
  auto first = [](quic::Connection c) -> asio::awaitable<std::optional<std::uint64_t>> {
    IncomingUniStreams before(c, {.header_limit = std::chrono::milliseconds(300)});
    auto got = co_await with_timeout(before.next(), std::chrono::milliseconds(500));
    IncomingUniStreams moved(std::move(before));
    got = co_await with_timeout(moved.next(), std::chrono::seconds(10));
    if (!got || !*got) co_return std::nullopt;
    co_return (*got)->hello.socket.address.value;
  };
  ASSERT_EQ(command({{"cmd", "wt_open_uni"}, {"data", ""}, {"fin", false}, {"count", 3}})["ok"],
            true);
  std::optional<std::optional<std::uint64_t>> got;
  asio::co_spawn(io, first(conn),
                 [&](std::exception_ptr, std::optional<std::uint64_t> v) { got = v; });
  pump(std::chrono::milliseconds(600));
  ASSERT_EQ(command({{"cmd", "wt_open_uni"}, {"data", hello_hex(1)}})["ok"], true);
  ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
  EXPECT_EQ(*got, 1u);
  // The silent streams were pending when the first sequence went; the next stream goes to a
  // new sequence.
  ASSERT_EQ(command({{"cmd", "wt_open_uni"}, {"data", ""}, {"fin", false}, {"count", 3}})["ok"],
            true);
  pump(std::chrono::milliseconds(50));
  seq = std::make_shared<IncomingUniStreams>(conn);
  asio::co_spawn(io, drain(seq, out), asio::detached);
  ASSERT_EQ(command({{"cmd", "wt_open_uni"}, {"data", hello_hex(2)}})["ok"], true);
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(out->got.front().hello.socket.address.value, 2u);
  EXPECT_FALSE(conn.close_reason());
}

TEST_F(UniStreamsTest, QpackStreamsAreHeldOpenAndStoppedWhenTheyCarryData) {
  log::CaptureSink logs;
  open();
  ASSERT_EQ(
      command({{"cmd", "wt_open_uni"}, {"header", false}, {"data", "03"}, {"fin", false}})["ok"],
      true);
  ASSERT_EQ(
      command({{"cmd", "wt_open_uni"}, {"header", false}, {"data", "02aa"}, {"fin", false}})["ok"],
      true);
  const std::string line = "received data on a stream, that was only kept open";
  for (int i = 0; i < 1000 && logs.count("ruvo_common::h3::uni_streams", line) == 0; ++i) {
    pump(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(logs.count("ruvo_common::h3::uni_streams", line), 1u);
  // The stream alone is stopped; neither the connection nor the sequence notices.
  EXPECT_FALSE(conn.close_reason());
  EXPECT_EQ(out->got.size(), 0u);
}

TEST_F(UniStreamsTest, SecondControlStreamClosesTheConnection) {
  open();
  ASSERT_EQ(command({{"cmd", "open_uni"}, {"data", "0004023301"}, {"fin", false}})["ok"], true);
  EXPECT_EQ(server_close_text(), peer_close_text(0x103, "multiple control streams per connection"));
  // The sequence ends with the connection, for good.
  for (int i = 0; i < 500 && !out->ended; ++i) pump(std::chrono::milliseconds(2));
  EXPECT_TRUE(out->ended);
}

// One QPACK stream of each kind is held; a second of a kind is a connection error rather than
// one more stream held for good.
TEST_F(UniStreamsTest, SecondQpackStreamOfAKindClosesTheConnection) {
  struct Case {
    std::string type, reason;
  };
  for (const Case& c : {Case{"02", "multiple qpack encoder streams per connection"},
                        Case{"03", "multiple qpack decoder streams per connection"}}) {
    SCOPED_TRACE(c.type);
    out = std::make_shared<Drain>();
    open();
    // One of each kind is fine.
    for (const char* t : {"02", "03"}) {
      ASSERT_EQ(
          command({{"cmd", "wt_open_uni"}, {"header", false}, {"data", t}, {"fin", false}})["ok"],
          true);
    }
    ASSERT_EQ(command({{"cmd", "wt_open_uni"}, {"data", hello_hex(3)}})["ok"], true);
    ASSERT_TRUE(wait_for(1));
    EXPECT_FALSE(conn.close_reason());
    ASSERT_EQ(
        command(
            {{"cmd", "wt_open_uni"}, {"header", false}, {"data", c.type}, {"fin", false}})["ok"],
        true);
    EXPECT_EQ(server_close_text(), peer_close_text(0x103, c.reason));
  }
}

// Thousands of short streams: the credit the client grants keeps pace with the streams it
// has taken, although the QUIC library never closes streams the server opened.
TEST_F(UniStreamsTest, CreditLastsAcrossThousandsOfStreams) {
  conn = connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run(io, session::h3_connect(conn, "/")));
  auto s = std::make_shared<IncomingUniStreams>(conn);
  std::size_t n = 0;
  asio::co_spawn(io, drain_count(s, &n), asio::detached);
  const std::size_t total = 3000;
  // Generous bounds: an instrumented build on two busy cores takes seconds over this.
  auto reply =
      command({{"cmd", "wt_open_uni"}, {"data", hello_hex(9)}, {"count", total}, {"wait_ms", 5000}},
              std::chrono::seconds(60));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (n < total && std::chrono::steady_clock::now() < deadline)
    pump(std::chrono::milliseconds(2));
  EXPECT_EQ(n, total);
  EXPECT_EQ(session::test::IncomingUniStreamsPeer::tracker(*s)->open(), 0u);
  EXPECT_LE(session::test::IncomingUniStreamsPeer::tracker(*s)->limit(), 30u);
}

}  // namespace
}  // namespace ruvo_common::h3::test
