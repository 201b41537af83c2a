// The bidirectional streams the server opens towards a client that holds its session: each is
// answered or refused, one after another.
#include <ruvo_common/h3/qpack/encode.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/session/opening.hpp>

#include "h3/hex.hpp"
#include "h3/wt_test_support.hpp"

namespace ruvo_common::h3::test {
namespace {

using test::hexb;
using test::hexv;

std::string headers_frame(std::vector<qpack::Field> fields) {
  std::vector<std::uint8_t> section;
  qpack::encode_headers(fields, section);
  std::vector<std::uint8_t> out{0x01};
  VarInt::from_checked(section.size()).encode(out);
  out.insert(out.end(), section.begin(), section.end());
  return hex(out);
}

std::string status_frame(std::string_view status) { return headers_frame({{":status", status}}); }

std::string wt_connect(std::string_view method, std::string_view path) {
  return headers_frame({{":method", method},
                        {":scheme", "https"},
                        {":authority", "client"},
                        {":path", path},
                        {":protocol", "webtransport"}});
}

TEST_F(WebTransportTest, ServerOpenedBidiStreamsAreAnsweredInTurn) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  session::H3Options options;
  options.bidi.first_frame_limit = std::chrono::milliseconds(300);
  auto sid = run(io, session::h3_connect(conn, "/", options));
  ASSERT_TRUE(sid && *sid);

  struct Case {
    json cmd;
    std::string response;  // hex of what the client sent back
    bool fin;
    std::optional<std::uint64_t> reset, stopped;  // stopped: nullopt is not checked
    std::string log;                              // a line of ruvo_common::h3::request, or ""
  };
  const json null = nullptr;
  std::vector<Case> cases = {
      // A WebTransport stream of the session: refused, without a word.
      {{{"data", "00"}}, "", false, 0x10B, std::nullopt, ""},
      // ... of another session.
      {{{"session", 5}, {"data", "00"}},
       "",
       false,
       0x10B,
       std::nullopt,
       "webtransport request for invalid session id"},
      // Requests: answered with a bare status, the rest of the request stopped with 0x100.
      {{{"frame", false}, {"data", wt_connect("CONNECT", "/?api-version=v2")}},
       status_frame("501"),
       true,
       std::nullopt,
       0x100,
       ""},
      {{{"frame", false}, {"data", wt_connect("GET", "/")}},
       status_frame("421"),
       true,
       std::nullopt,
       0x100,
       ""},
      {{{"frame", false}, {"data", wt_connect("CONNECT", "/?version=2.x")}},
       status_frame("400"),
       true,
       std::nullopt,
       0x100,
       ""},
      // An acceptable request: the client already holds its session.
      {{{"frame", false}, {"data", wt_connect("CONNECT", "/?api-version=v1")}},
       status_frame("501"),
       true,
       std::nullopt,
       0x100,
       ""},
      {{{"frame", false}, {"data", "000178"}},
       "",
       true,
       std::nullopt,
       0x10D,
       "did not receive an initial headers frame on new request"},
      // (The server's side is acknowledged before any stop could come: not checked.)
      {{{"frame", false}, {"data", ""}, {"fin", true}},
       "",
       true,
       std::nullopt,
       std::nullopt,
       "failed reading a full frame in h3 request stream"},
      {{{"frame", false}, {"data", "01BFFFFFFF"}},
       "",
       true,
       std::nullopt,
       0x10D,
       "failed reading a full frame in h3 request stream"},
      // A first frame that never completes is given up after the limit.
      {{{"frame", false}, {"data", "0105"}},
       "",
       true,
       std::nullopt,
       0x10D,
       "failed reading a full frame in h3 request stream"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cmd.dump());
    log::CaptureSink logs;
    json cmd = c.cmd;
    cmd["cmd"] = "wt_open_bi";
    cmd["wait_ms"] = 3000;
    auto r = command(cmd);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["response"], c.response);
    EXPECT_EQ(r["fin"], c.fin);
    EXPECT_EQ(r["reset"], c.reset ? json(*c.reset) : null);
    if (c.stopped) {
      EXPECT_EQ(r["stopped"], *c.stopped);
    }
    std::size_t lines = 0;
    for (auto& rec : logs.records()) lines += rec.target == "ruvo_common::h3::request";
    EXPECT_EQ(lines, c.log.empty() ? 0u : 1u);
    if (!c.log.empty()) {
      EXPECT_EQ(logs.count("ruvo_common::h3::request", c.log), 1u);
    }
  }
  EXPECT_FALSE(conn.close_reason());
}

// The acceptance path (as the loopback server uses it): 200, the draft-02 answer when asked,
// and the end of the request stream, or a forbidden frame on it, ends the connection.
TEST_F(WebTransportTest, AcceptancePathRepliesAndEndsWithTheRequestStream) {
  for (bool forbidden : {false, true}) {
    SCOPED_TRACE(forbidden);
    auto conn = connect();
    ASSERT_TRUE(conn);
    auto stream = run(io, conn.open_bi());
    ASSERT_TRUE(stream && *stream);
    std::vector<std::uint8_t> request =
        hexv(headers_frame({{":method", "CONNECT"},
                            {":scheme", "https"},
                            {":authority", "."},
                            {":path", "/?version=2.1.0"},
                            {":protocol", "webtransport"},
                            {"sec-webtransport-http3-draft02", "1"}}));
    ASSERT_TRUE(run(io, (*stream)->send.write_all(Bytes::from_vector(std::move(request)))));
    FrameReader<RecvChunks> reader{RecvChunks(std::move((*stream)->recv))};
    auto reply = run(io, reader.read());
    ASSERT_TRUE(reply && *reply && **reply);
    const auto& section = (***reply).as<Frame::Headers>();
    EXPECT_EQ(section.pseudo.status, "200");
    EXPECT_EQ(section.headers.get("sec-webtransport-http3-draft"), "draft02");
    // Data frames are skipped; then the end, or a HEADERS frame.
    ASSERT_TRUE(run(io, (*stream)->send.write_all(hexb(forbidden ? "00017801020000" : "000178"))));
    if (!forbidden) {
      ASSERT_TRUE((*stream)->send.finish());
    }
    auto closed = run(io, conn.closed());
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code(), 0x100u);
    EXPECT_EQ(closed->reason(), "webtransport session was closed");
  }
}

TEST_F(WebTransportTest, RoomStreamOpensWithTheSessionFrame) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto sid = run(io, session::h3_connect(conn, "/"));
  ASSERT_TRUE(sid && *sid);
  auto stream = run(io, bi_streams::open_webtransport_bidi_stream(conn, **sid));
  ASSERT_TRUE(stream && *stream) << (stream ? stream->error().text() : "timeout");
  ASSERT_TRUE(run(io, (*stream)->send.write_all(Bytes::copy_from("hi"))));
  auto ev = pump_event(io, server, "wt_client_stream");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["kind"], "bidi");
  EXPECT_EQ((*ev)["session"], 0);
  auto rec = command({{"cmd", "record"}});
  EXPECT_EQ(rec["streams"][std::to_string((*stream)->send.id())]["data"],
            "4041006869");  // 0x41 takes two bytes as a VarInt
}

TEST_F(WebTransportTest, RoomStreamOpeningGivesUpWithoutCredit) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  // The server allows 100 client bidi streams at once: hold them all.
  std::vector<quic::BidiStream> held;
  for (int i = 0; i < 100; ++i) {
    auto s = run(io, conn.open_bi());
    ASSERT_TRUE(s && *s);
    held.push_back(std::move(**s));
  }
  auto stream = run(io, bi_streams::open_webtransport_bidi_stream(conn, VarInt::from_checked(0),
                                                                  std::chrono::milliseconds(200)));
  ASSERT_TRUE(stream);
  ASSERT_FALSE(*stream);
  EXPECT_EQ(stream->error().kind(), OpenStreamErrorKind::Timeout);
  EXPECT_EQ(stream->error().text(), "deadline has elapsed");
}

}  // namespace
}  // namespace ruvo_common::h3::test
