// The extended CONNECT against the loopback server: the bytes sent, every kind of reply, the
// session stream afterwards, and the client's control stream.
#include <ruvo_common/h3/uni_streams.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/session/opening.hpp>

#include "h3/wt_test_support.hpp"

namespace ruvo_common::h3::test {
namespace {

using request::RequestErrorKind;

// The path has a constant uid, so the encoded CONNECT bytes compared with the server's record are
// the same on every run.
const std::string kPath =
    "/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=0F0E0D0C-0B0A-4908-8706-0504-"
    "03020100";

TEST_F(WebTransportTest, SessionOpensWithTheExactConnectAndControlStream) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  // run yields an empty optional when the call does not finish, hence the timeout message; the
  // inner expected holds the session id or the request error.
  auto sid = run(io, session::h3_connect(conn, kPath));
  ASSERT_TRUE(sid && *sid) << (sid ? sid->error().text() : "timeout");
  // Session 0 is the id read_reply gives for a 200 reply on stream 0.
  EXPECT_EQ((*sid)->value(), 0u);

  auto req = pump_event(io, server, "wt_connect");
  ASSERT_TRUE(req);
  // The server reports the request bytes in hex, and they must equal the output of
  // encode_connect_request exactly.
  EXPECT_EQ((*req)["raw"], hex(*request::encode_connect_request(kPath)));
  EXPECT_EQ((*req)["pseudo"], (json{{":method", "CONNECT"},
                                    {":scheme", "https"},
                                    {":authority", "."},
                                    {":path", kPath},
                                    {":protocol", "webtransport"}}));
  EXPECT_EQ((*req)["headers"], json::array({json::array({"origin", "null"})}));

  auto settings = pump_event(io, server, "wt_client_settings");
  ASSERT_TRUE(settings);
  // The client's control stream must carry exactly the uni_streams preamble, and the server must
  // see datagrams as enabled.
  EXPECT_EQ((*settings)["raw"], hex(uni_streams::control_stream_preamble()));
  EXPECT_EQ((*settings)["datagrams"], true);

  // Datagrams of the session reach the session on the server.
  ASSERT_TRUE(conn.send_datagram(Bytes::copy_from(std::string("\x00voice", 6))));
  json state = json::object();
  // Datagrams arrive asynchronously, so the server state is polled up to 200 times until one has
  // been routed.
  for (int i = 0; i < 200 && state.value("datagrams_routed", 0) == 0; ++i) {
    state = command({{"cmd", "wt_state"}});
  }
  EXPECT_EQ(state["session"], 0);
  EXPECT_EQ(state["datagrams_routed"], 1);

  // Neither the control stream nor the session stream has been ended by the client.
  auto rec = command({{"cmd", "record"}});
  for (auto& [id, s] : rec["streams"].items()) {
    EXPECT_EQ(s["fin"], false) << id;
    EXPECT_FALSE(s.contains("reset")) << id;
  }
  EXPECT_FALSE(conn.close_reason());
}

TEST_F(WebTransportTest, EveryRefusedReplyFailsTheRequestAndClosesTheConnection) {
  struct Case {
    json cfg;
    RequestErrorKind kind;
    std::string text;
  };
  // Each reply mode set on the server maps to one error kind and text, the same ones read_reply
  // gives for the matching frames. The huge frame case hits the 65536-byte limit on a frame's
  // size.
  std::vector<Case> cases = {
      {{{"reply", "404"}}, RequestErrorKind::Rejected, "\"404\""},
      {{{"reply", "501"}},
       RequestErrorKind::UnsupportedApiVersion,
       "server does not support api version"},
      {{{"reply", "no_status"}}, RequestErrorKind::Rejected, "\"444\""},
      {{{"reply", "data_first"}}, RequestErrorKind::Rejected, "\"444\""},
      {{{"reply", "end_stream"}}, RequestErrorKind::Frame, "not enough data in buffer"},
      {{{"reply", "huge_frame"}},
       RequestErrorKind::Frame,
       "frame of type 0x01 is larger than 65536 bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cfg.dump());
    // configure runs before connect so that the new connection sees this reply mode; every case
    // uses a fresh connection.
    configure(c.cfg);
    auto conn = connect();
    ASSERT_TRUE(conn);
    auto sid = run(io, session::h3_connect(conn, kPath));
    ASSERT_TRUE(sid);
    ASSERT_FALSE(*sid);
    EXPECT_EQ(sid->error().kind(), c.kind);
    EXPECT_EQ(sid->error().text(), c.text);
    // The refused session's connection is closed at once, not left to the idle timeout.
    EXPECT_EQ(server_close_text(), peer_close_text(0x100, "webtransport session was closed"));
  }
}

TEST_F(WebTransportTest, ConnectionClosedByTheServerInsteadOfAReplyIsAFrameError) {
  // The server closes with its own code and reason instead of replying. The request then sees no
  // frame and fails as a Frame error, while the connection keeps the server's code.
  configure({{"reply", "close"}, {"close_code", 0x10B}, {"close_reason", "go away"}});
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto sid = run(io, session::h3_connect(conn, kPath));
  ASSERT_TRUE(sid);
  ASSERT_FALSE(*sid);
  EXPECT_EQ(sid->error().kind(), RequestErrorKind::Frame);
  auto reason = conn.close_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code(), 0x10Bu);
}

TEST_F(WebTransportTest, DataAfterTheReplyIsLoggedOnceAndTheSessionGoesOn) {
  // The capture sink is created before the session opens, so the warning about extra data is
  // recorded.
  log::CaptureSink logs;
  configure({{"after_reply", "aabbcc"}});
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto sid = run(io, session::h3_connect(conn, kPath));
  ASSERT_TRUE(sid && *sid);
  // Chunk after chunk: the log gets one line, not one per chunk.
  for (int i = 0; i < 20; ++i) {
    // Each command makes the server send another chunk on the session stream.
    ASSERT_EQ(command({{"cmd", "wt_session"}, {"data", "ddeeff"}})["ok"], true);
  }
  EXPECT_FALSE(conn.close_reason());

  // The server ending the session stream ends the connection.
  ASSERT_EQ(command({{"cmd", "wt_session"}, {"fin", true}})["ok"], true);
  EXPECT_EQ(server_close_text(), peer_close_text(0x100, "webtransport session was closed"));
  EXPECT_EQ(logs.count("ruvo_common::h3::request",
                       "received additional data on web transport session stream"),
            1u);
}

TEST_F(WebTransportTest, UnansweredConnectFailsWithinTheReplyLimit) {
  configure({{"reply", "none"}});
  auto conn = connect();
  ASSERT_TRUE(conn);
  session::H3Options options;
  // A short reply limit keeps the test quick. The server never answers, so the deadline ends the
  // request as a Timeout, and the connection is closed as for any refused session.
  options.reply_limit = std::chrono::milliseconds(300);
  auto sid = run(io, session::h3_connect(conn, kPath, options));
  ASSERT_TRUE(sid);
  ASSERT_FALSE(*sid);
  EXPECT_EQ(sid->error().kind(), RequestErrorKind::Timeout);
  EXPECT_EQ(sid->error().text(), "deadline has elapsed");
  EXPECT_EQ(server_close_text(), peer_close_text(0x100, "webtransport session was closed"));
}

TEST_F(WebTransportTest, ServerEndingTheSessionStreamRightAfterTheReplyClosesTheConnection) {
  // The server finishes the session stream right after its 200. The session still opens, and the
  // connection is then closed with the usual session-closed code.
  configure({{"end_after_reply", true}});
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto sid = run(io, session::h3_connect(conn, kPath));
  ASSERT_TRUE(sid && *sid);
  EXPECT_EQ(server_close_text(), peer_close_text(0x100, "webtransport session was closed"));
}

}  // namespace
}  // namespace ruvo_common::h3::test
