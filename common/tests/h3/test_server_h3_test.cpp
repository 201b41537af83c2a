// The h3 mode of vesk-test-server, driven by a client made of this library's QUIC layer and
// HTTP/3 codecs.
#include <gtest/gtest.h>

#include <ruvo_common/h3/frame_reader.hpp>
#include <ruvo_common/h3/settings.hpp>

#include "h3/h3_client_support.hpp"
#include "h3/hex.hpp"
#include "quic/quic_test_support.hpp"

namespace ruvo_common::h3 {
namespace {

using nlohmann::json;
using quic::testing::connect;
using quic::testing::run;
using quic::testing::trusting;
using test::concat;
using test::hexv;

// Produces lowercase hex of each byte, high nibble first, which is the form the server uses when
// it records pseudo-header values.
std::string hex_of(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Wraps closed() in a coroutine of its own so run() can drive it; the result is the error that
// closed the connection, if any.
asio::awaitable<std::optional<quic::ConnectionError>> closed_reason(quic::Connection& conn) {
  co_return co_await conn.closed();
}

class H3Server : public ::testing::Test {
 protected:
  // Each test gets a fresh server in h3 mode, and a failed start stops the test with the server's
  // error text.
  void SetUp() override { ASSERT_TRUE(server_.start({"--mode", "h3"})) << server_.error(); }

  // Returns a default Connection when connecting fails, so callers can ASSERT on it after the
  // EXPECT has recorded the failure.
  quic::Connection connect_client() {
    auto conn = run(io_, connect(server_.port(), "127.0.0.1", trusting(server_)));
    EXPECT_TRUE(conn && *conn);
    return conn && *conn ? std::move(**conn) : quic::Connection{};
  }

  vesk_testing::TestServer server_;
  asio::io_context io_;
};

TEST_F(H3Server, AnnouncesSettingsAndAnswersAGet) {
  auto conn = connect_client();
  ASSERT_TRUE(conn);
  std::optional<quic::SendStream> control;
  // Opens the client control stream and sends its SETTINGS; the open send stream is kept in
  // control.
  auto sent = run(io_, test::send_control(conn, test::settings_frame(Settings::client()), control));
  ASSERT_TRUE(sent && *sent);

  auto peer = run(io_, test::read_peer_control(conn));
  ASSERT_TRUE(peer && peer->first_control_frame && *peer->first_control_frame);
  EXPECT_EQ((*peer->first_control_frame)->as<Settings>(), Settings::client());
  // The first stream type read from the server is 0, the type of a control stream.
  EXPECT_EQ(peer->types.front(), 0u);

  auto response = run(
      io_, test::exchange(conn, test::headers_frame(test::request("GET", "/hello", "127.0.0.1"))));
  ASSERT_TRUE(response);
  // A GET is answered with exactly one HEADERS frame followed by one DATA frame holding the body.
  ASSERT_EQ(response->frames.size(), 2u);
  ASSERT_TRUE(response->frames[0]);
  const auto& reply = response->frames[0]->as<Frame::Headers>();
  EXPECT_EQ(reply.pseudo.status, "200");
  EXPECT_EQ(reply.headers.get("content-type"), "text/plain");
  ASSERT_TRUE(response->frames[1]);
  EXPECT_EQ(response->frames[1]->as<Frame::Data>().payload.as_string_view(),
            "vesk-test-server: GET /hello\n");

  json rec = server_.command({{"cmd", "h3_record"}});
  ASSERT_TRUE(rec["ok"].get<bool>()) << rec.dump();
  EXPECT_EQ(rec["client_settings"]["h3_datagram"], 1);
  EXPECT_EQ(rec["client_settings"]["webtransport_max_sessions"], 1);
  ASSERT_EQ(rec["requests"].size(), 1u);
  // The server records pseudo-header values in hex, hence hex_of.
  EXPECT_EQ(rec["requests"][0]["pseudo"][":path"], hex_of("/hello"));
  EXPECT_EQ(rec["requests"][0]["pseudo"][":method"], hex_of("GET"));
  EXPECT_TRUE(rec["errors"].empty()) << rec["errors"].dump();

  // The raw record holds exactly the 26 bytes of our control stream (client uni stream 2).
  json raw = server_.command({{"cmd", "record"}});
  // Stream type 00, SETTINGS type 04 and length 0x17 (23) come before the 23 setting bytes, giving
  // 26 in all. In QUIC, client unidirectional stream ids start at 2.
  EXPECT_EQ(raw["streams"]["2"]["data"],
            "000417080133018"
            "0ffd27701ab60374201c0000000c671706a01");
}

TEST_F(H3Server, SettingsVariantsChosenThroughTheControlInterface) {
  struct Case {
    json command;
    std::vector<std::uint8_t> first_frame;  // expected on the wire
  };
  Settings no_datagrams = Settings::client();
  no_datagrams.h3_datagram = 0;
  no_datagrams.h3_datagram_draft4 = 0;
  // A settings object changes named fields, raw replaces the first control frame with the given
  // bytes (an empty SETTINGS or a DATA frame here), and reset goes back to the defaults. Each
  // command applies to connections made after it.
  const Case cases[] = {
      {{{"cmd", "h3_settings"}, {"settings", {{"h3_datagram", 0}, {"h3_datagram_draft4", 0}}}},
       test::settings_frame(no_datagrams)},
      {{{"cmd", "h3_settings"}, {"raw", "0400"}}, hexv("04 00")},
      {{{"cmd", "h3_settings"}, {"raw", "000161"}}, hexv("00 01 61")},
      {{{"cmd", "h3_settings"}, {"reset", true}}, test::settings_frame(Settings::client())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.dump());
    json reply = server_.command(c.command);
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    auto conn = connect_client();
    ASSERT_TRUE(conn);
    auto peer = run(io_, test::read_peer_control(conn));
    ASSERT_TRUE(peer && peer->first_control_frame && *peer->first_control_frame);
    std::vector<std::uint8_t> wire;
    // The first frame received is encoded again and compared with the expected wire bytes.
    ASSERT_TRUE((*peer->first_control_frame)->encode(wire));
    EXPECT_EQ(wire, c.first_frame);
    conn.close(0, "done");
  }
  // An unknown setting name is refused.
  EXPECT_FALSE(server_.command({{"cmd", "h3_settings"}, {"settings", {{"nope", 1}}}})["ok"]);
}

TEST_F(H3Server, ClosesOnControlStreamFaults) {
  const auto settings = test::settings_frame(Settings::client());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> control;
    bool finish;
    std::uint64_t code;
  };
  // Each fault closes the whole connection with its own application code: DATA before SETTINGS, a
  // SETTINGS that repeats identifier 8, HEADERS or a second SETTINGS on the control stream, and
  // the control stream being finished.
  const Case cases[] = {
      {"DATA first", hexv("00 00"), false, 0x10A},
      {"invalid SETTINGS", hexv("04 04 08 01 08 00"), false, 0x109},
      {"HEADERS", concat(settings, hexv("01 02 00 00")), false, 0x105},
      {"second SETTINGS", concat(settings, hexv("04 00")), false, 0x105},
      {"control stream ends", settings, true, 0x104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = connect_client();
    ASSERT_TRUE(conn);
    std::optional<quic::SendStream> control;
    auto sent = run(io_, test::send_control(conn, c.control, control));
    ASSERT_TRUE(sent && *sent);
    if (c.finish) {
      ASSERT_TRUE(control->finish());
    }
    auto closed = run(io_, closed_reason(conn));
    ASSERT_TRUE(closed && *closed);
    EXPECT_EQ((*closed)->kind(), quic::ConnectionErrorKind::ApplicationClosed) << (*closed)->text();
    EXPECT_EQ((*closed)->code(), c.code);
  }
}

TEST_F(H3Server, IgnoresReservedAndUnknownControlFrames) {
  auto conn = connect_client();
  ASSERT_TRUE(conn);
  std::optional<quic::SendStream> control;
  // SETTINGS, a reserved frame, GOAWAY, an unassigned type.
  auto bytes = concat(test::settings_frame(Settings::client()), hexv("21 01 00 07 01 00 52 34 00"));
  auto sent = run(io_, test::send_control(conn, bytes, control));
  ASSERT_TRUE(sent && *sent);
  // A request after them is still answered, so the connection lives.
  auto response =
      run(io_, test::exchange(conn, test::headers_frame(test::request("GET", "/", "x"))));
  ASSERT_TRUE(response && !response->frames.empty() && response->frames[0]);
  json rec = server_.command({{"cmd", "h3_record"}});
  EXPECT_EQ(rec["control_frames"].size(), 3u) << rec.dump();
  EXPECT_TRUE(rec["errors"].empty()) << rec["errors"].dump();
}

TEST_F(H3Server, RequestStreams) {
  auto connect_request = test::request("CONNECT", "/room?api-version=v2", ".");
  connect_request.pseudo.protocol = "webtransport";
  auto no_path = test::request("GET", "/", "x");
  no_path.pseudo.path.reset();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> wire;
    std::optional<std::string> status;
    std::optional<std::uint64_t> reset;
  };
  // HEAD gets 200, POST gets 405, and an extended CONNECT gets 501. A reserved frame before
  // HEADERS is skipped. A missing :path, DATA first, a section whose Required Insert Count byte is
  // 01, and an empty stream each get the stream reset instead.
  const Case cases[] = {
      {"HEAD", test::headers_frame(test::request("HEAD", "/", "x")), "200", std::nullopt},
      {"POST", test::headers_frame(test::request("POST", "/", "x")), "405", std::nullopt},
      {"extended CONNECT", test::headers_frame(connect_request), "501", std::nullopt},
      {"reserved before HEADERS",
       concat(hexv("21 00"), test::headers_frame(test::request("GET", "/", "x"))), "200",
       std::nullopt},
      {"no :path", test::headers_frame(no_path), std::nullopt, 0x10E},
      {"DATA first", hexv("00 01 61"), std::nullopt, 0x105},
      {"bad QPACK", hexv("01 02 01 00"), std::nullopt, 0x106},
      {"nothing", {}, std::nullopt, 0x10D},
  };
  // One connection serves every case, each on a new request stream, so every later case also shows
  // that an earlier reset left the connection usable.
  auto conn = connect_client();
  ASSERT_TRUE(conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = run(io_, test::exchange(conn, c.wire));
    ASSERT_TRUE(response);
    if (c.status) {
      ASSERT_FALSE(response->frames.empty());
      ASSERT_TRUE(response->frames[0]);
      EXPECT_EQ(response->frames[0]->as<Frame::Headers>().pseudo.status, *c.status);
    } else {
      EXPECT_EQ(response->reset_code, c.reset);
    }
  }
}

}  // namespace
}  // namespace ruvo_common::h3
