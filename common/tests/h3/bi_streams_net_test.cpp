// The bidirectional streams the server opens towards a client that holds its session: each is
// answered or refused, one after another.
#include <ruvo_common/h3/qpack/encode.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/quic/session_opening.hpp>

#include "h3/wt_test_support.hpp"

namespace ruvo_common::h3::test {
namespace {

std::string headers_frame(std::vector<qpack::Field> fields) {
  std::vector<std::uint8_t> section;
  qpack::encode_headers(fields, section);
  std::vector<std::uint8_t> out{0x01};
  VarInt::from_checked(section.size()).encode(out);
  out.insert(out.end(), section.begin(), section.end());
  return hex(out);
}

std::string status_frame(std::string_view status) {
  return headers_frame({{":status", status}});
}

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
  quic::connect::H3Options options;
  options.bidi.first_frame_limit = std::chrono::milliseconds(300);
  auto sid = run(io, quic::connect::h3_connect(conn, "/", options));
  ASSERT_TRUE(sid && *sid);

  struct Case {
    json cmd;
    std::string response;  // hex of what the client sent back
    bool fin;
    std::optional<std::uint64_t> reset, stopped;  // stopped: nullopt is not checked
    std::string log;  // a line of ruvo_common::h3::request, or ""
  };
  const json null = nullptr;
  std::vector<Case> cases = {
      // A WebTransport stream of the session: refused, without a word.
      {{{"data", "00"}}, "", false, 0x10B, std::nullopt, ""},
      // ... of another session.
      {{{"session", 5}, {"data", "00"}}, "", false, 0x10B, std::nullopt,
       "webtransport request for invalid session id"},
      // Requests: answered with a bare status, the rest of the request stopped with 0x100.
      {{{"frame", false}, {"data", wt_connect("CONNECT", "/?api-version=v2")}},
       status_frame("501"), true, std::nullopt, 0x100, ""},
      {{{"frame", false}, {"data", wt_connect("GET", "/")}}, status_frame("421"), true,
       std::nullopt, 0x100, ""},
      {{{"frame", false}, {"data", wt_connect("CONNECT", "/?version=2.x")}}, status_frame("400"),
       true, std::nullopt, 0x100, ""},
      // An acceptable request: the client already holds its session.
      {{{"frame", false}, {"data", wt_connect("CONNECT", "/?api-version=v1")}},
       status_frame("501"), true, std::nullopt, 0x100, ""},
      {{{"frame", false}, {"data", "000178"}}, "", true, std::nullopt, 0x10D,
       "did not receive an initial headers frame on new request"},
      // (The server's side is acknowledged before any stop could come: not checked.)
      {{{"frame", false}, {"data", ""}, {"fin", true}}, "", true, std::nullopt, std::nullopt,
       "failed reading a full frame in h3 request stream"},
      {{{"frame", false}, {"data", "01BFFFFFFF"}}, "", true, std::nullopt, 0x10D,
       "failed reading a full frame in h3 request stream"},
      // A first frame that never completes is given up after the limit.
      {{{"frame", false}, {"data", "0105"}}, "", true, std::nullopt, 0x10D,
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

}  // namespace
}  // namespace ruvo_common::h3::test
