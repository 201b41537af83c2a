/*
 * Tests the client side of opening a WebTransport session. build_path forms the CONNECT path from
 * a URI, an api-version flag, a version and a uid. get_unique_id yields one per-process id.
 * connect is run against the fixture's test server, which configure() makes accept, refuse with
 * 501, close at a chosen step, or never reply, while pump_event and wait_event read what the
 * server saw. run drives the io context and yields a false outer value when the coroutine did not
 * finish.
 */
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <ruvo_common/session/opening.hpp>
#include <ruvo_common/timeout.hpp>

#include "h3/wt_test_support.hpp"

namespace ruvo_common::session {
namespace {

using h3::test::peer_close_text;
using h3::test::pump_event;
using h3::test::run;
using quic::connect::ConnectErrorKind;

// The fixture's own connect() hides the one under test.
[[nodiscard]] asio::awaitable<std::expected<WebTransportSession, ConnectError>> open_session(
    const uri::Uri& uri, ClientConfig config, std::string version, std::string uid,
    OpeningLimits limits = {}) {
  // Forwards every argument unchanged; limits defaults to OpeningLimits{}.
  return connect(uri, std::move(config), std::move(version), std::move(uid), limits);
}

// An unparsable text records a test failure and yields a default Uri, so the calling test still
// runs to its checks.
uri::Uri parse(std::string_view text) {
  auto u = uri::Uri::parse_https(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(uri::Uri{});
}

// The URI's path is kept (an empty one becomes "/"), while its own query, such as token and x, is
// dropped and replaced by api-version (v2 or v1 by the flag), version, platform and uid in that
// order.
TEST(BuildPath, QueryIsAppendedToThePathAlone) {
  struct Case {
    std::string uri;
    bool v2;
    std::string want;
  };
  std::vector<Case> cases = {
      {"https://voice.example", true, "/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=U"},
      {"https://voice.example:9000/", true,
       "/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=U"},
      {"https://voice.example/rooms/a?token=secret&x=1", true,
       "/rooms/a?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=U"},
      {"https://voice.example/r", false,
       "/r?api-version=v1&version=2.1.0&platform=x86_64-linux&uid=U"},
  };
  for (auto& c : cases) {
    auto p = build_path(parse(c.uri), c.v2, "2.1.0", "U");
    ASSERT_TRUE(p) << c.uri;
    EXPECT_EQ(*p, c.want);
  }
  EXPECT_EQ(connect_platform(), "x86_64-linux");
  // port_of falls back to 4433 when the URI names no port and uses an explicit one as given.
  EXPECT_EQ(port_of(parse("https://voice.example")), 4433);
  EXPECT_EQ(port_of(parse("https://voice.example:9000")), 9000);
}

// A newline, DEL or NUL in version or uid makes build_path fail with InvalidPath. The error quotes
// the URI's own path and query, not the built path.
TEST(BuildPath, ControlCharactersFailBeforeAnythingIsSent) {
  auto u = parse("https://voice.example/room?x=1");
  for (auto [version, uid] : {std::pair<std::string, std::string>{"2.1.0\n", "U"},
                              {"2.1.0", "U\x7f"},
                              {"2.1.0", std::string("U\0", 2)}}) {
    auto p = build_path(u, true, version, uid);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), ConnectErrorKind::InvalidPath);
    EXPECT_EQ(p.error().text(), "'/room?x=1' can not be encoded as path");
  }
  EXPECT_TRUE(build_path(u, true, "2.1.0\t", "U"));  // a tab is a valid field byte
}

// Each call returns a reference to the same 37-character string, so both the address and the value
// match.
TEST(UniqueId, IsMadeOncePerProcess) {
  const std::string& a = get_unique_id();
  EXPECT_EQ(a.size(), 37u);
  EXPECT_EQ(&a, &get_unique_id());
  EXPECT_EQ(a, get_unique_id());
}

class SessionOpeningTest : public h3::test::WebTransportTest {
 protected:
  // Targets the fixture server's port on localhost with the given path.
  uri::Uri server_uri(std::string path = "/") {
    return parse("https://localhost:" + std::to_string(server.port()) + path);
  }
  ClientConfig trusted() { return quic::testing::trusting(server); }
};

// The first session on the connection has id 0; the server's recorded :path shows "dropped=1"
// replaced by the client's query.
TEST_F(SessionOpeningTest, OpensASessionWithTheProcessClientId) {
  auto s =
      run(io, open_session(server_uri("/rooms?dropped=1"), trusted(), "2.1.0", get_unique_id()));
  ASSERT_TRUE(s && *s) << (s ? s->error().text() : "timeout");
  EXPECT_EQ((*s)->session_id.value(), 0u);
  auto req = pump_event(io, server, "wt_connect");
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["pseudo"][":path"],
            "/rooms?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=" + get_unique_id());
  EXPECT_FALSE((*s)->connection.close_reason());
}

TEST_F(SessionOpeningTest, RefusedApiVersionIsAWebTransportErrorWithoutRetry) {
  // A 501 reply to the CONNECT stands for an unsupported api version.
  configure({{"reply", "501"}});
  auto s = run(io, open_session(server_uri(), trusted(), "2.1.0", "U"));
  ASSERT_TRUE(s);
  ASSERT_FALSE(*s);
  EXPECT_EQ(s->error().kind(), ConnectErrorKind::WebTransport);
  EXPECT_EQ(s->error().text(), "server does not support api version");
  EXPECT_TRUE(pump_event(io, server, "wt_connect"));
  EXPECT_EQ(server_close_text(), peer_close_text(0x100, "webtransport session was closed"));
  // One connection, one request: no second try.
  EXPECT_FALSE(server.wait_event("wt_connect", std::chrono::milliseconds(0)));
  EXPECT_TRUE(server.wait_event("connected", std::chrono::milliseconds(0)));
  EXPECT_FALSE(server.wait_event("connected", std::chrono::milliseconds(0)));
}

TEST_F(SessionOpeningTest, ServerClosingAtAnyStepFailsTheOpening) {
  // Closing at either the connection or the CONNECT step is reported as a WebTransport error, not
  // a QUIC connection error.
  for (std::string step : {"connected", "connect"}) {
    SCOPED_TRACE(step);
    configure({{"close_at", step}, {"close_code", 0x10C}, {"close_reason", "bye"}});
    auto s = run(io, open_session(server_uri(), trusted(), "2.1.0", "U"));
    ASSERT_TRUE(s);
    ASSERT_FALSE(*s);
    EXPECT_EQ(s->error().kind(), ConnectErrorKind::WebTransport) << s->error().text();
  }
}

TEST_F(SessionOpeningTest, QuicConnectionThatNeverCompletesTimesOut) {
  // A UDP socket that takes every packet and answers none.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 let the system choose the port, which is read back here to aim the client at the silent
  // socket.
  auto u = parse("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  auto started = std::chrono::steady_clock::now();
  // Only the QUIC connect limit is shortened to 300 ms; h3 keeps its default.
  auto s = run(io, open_session(u, trusted(), "2.1.0", "U",
                                {.quic_connect = std::chrono::milliseconds(300), .h3 = {}}));
  ASSERT_TRUE(s);
  ASSERT_FALSE(*s);
  EXPECT_EQ(s->error().kind(), ConnectErrorKind::QuicConnection);
  EXPECT_EQ(s->error().text(), "timed out");
  // The failure must come no earlier than the 300 ms limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

TEST_F(SessionOpeningTest, AbandonedOpeningClosesItsConnection) {
  // The server never answers the CONNECT, so only the caller's 500 ms with_timeout ends the
  // opening.
  configure({{"reply", "none"}});
  auto s = run(io, with_timeout(open_session(server_uri(), trusted(), "2.1.0", "U"),
                                std::chrono::milliseconds(500)));
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);  // the caller's limit passed while the CONNECT went unanswered
  // The server still sees the session close, so dropping the unfinished opening closes its
  // connection.
  EXPECT_EQ(server_close_text(), peer_close_text(0x100, "webtransport session was closed"));
}

}  // namespace
}  // namespace ruvo_common::session
