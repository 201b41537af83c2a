/*
 * Tests the connect layer: how resolved addresses are reordered, how connect errors read as text,
 * and how quic_connect, quic_connect_within and quic_connect_addresses behave against a loopback
 * TestServer and a UDP socket that never answers. Each connection test runs one connect coroutine
 * to completion on a fresh io_context through run, then checks either the connection or the kind
 * and text of its error. Several tests also install a log::CaptureSink before connecting, so the
 * trace lines written under the connect target can be counted and compared.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/quic/connect.hpp>

#include "quic/quic_test_support.hpp"

namespace ruvo_common::quic::connect {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using quic::testing::run;
using vesk_testing::TestServer;

// Port 443 is the default so the expected lists below compare equal without spelling it out.
udp::endpoint ep(const char* addr, std::uint16_t port = 443) { return {make_address(addr), port}; }

// The expected lists pin the exact order, and it is not always a stable merge: in the first case
// the lone IPv4 address moves to the front and the two IPv6 addresses come out reversed, so a
// change to the algorithm must keep these outputs.
TEST(ReorderAddresses, FamiliesAlternateIpv4First) {
  struct Case {
    std::vector<udp::endpoint> in, out;
  } cases[] = {
      {{ep("::a"), ep("::b"), ep("1.0.0.3")}, {ep("1.0.0.3"), ep("::b"), ep("::a")}},
      {{ep("1.0.0.1"), ep("1.0.0.2"), ep("::c")}, {ep("1.0.0.1"), ep("::c"), ep("1.0.0.2")}},
      {{ep("1.0.0.1"), ep("1.0.0.2"), ep("1.0.0.3")},
       {ep("1.0.0.1"), ep("1.0.0.2"), ep("1.0.0.3")}},
      {{ep("::a"), ep("1.0.0.1"), ep("::b"), ep("1.0.0.2")},
       {ep("1.0.0.1"), ep("::a"), ep("1.0.0.2"), ep("::b")}},
      {{}, {}},
  };
  // On failure the input is printed with format_addresses, so the message shows which list went
  // wrong.
  for (auto& c : cases) EXPECT_EQ(reorder_addresses(c.in), c.out) << format_addresses(c.in);
  // IPv6 addresses are bracketed before their port, and entries are separated by a comma and a
  // space.
  EXPECT_EQ(format_addresses({ep("1.2.3.4"), ep("::1", 4433)}), "1.2.3.4:443, [::1]:4433");
}

TEST(ConnectError, TextsAndDebugForm) {
  EXPECT_EQ(ConnectError::tls_handshake("bad cert").text(),
            "failed to secure connection because bad cert");
  EXPECT_EQ(ConnectError::invalid_path("/a\nb?x=1").text(),
            "'/a\nb?x=1' can not be encoded as path");
  EXPECT_EQ(ConnectError::timed_out().text(), "timed out");
  EXPECT_EQ(ConnectError::timed_out().debug_text(), "QuicConnection(\"timed out\")");
}

// Lets the tests in this namespace call trusting without qualifying it; the config trusts the test
// server's certificate.
ClientConfig trusting(const TestServer& server) { return quic::testing::trusting(server); }

// A port that takes packets and never answers.
struct SilentPort {
  asio::io_context io;
  // Bound to port 0 on loopback, so the kernel picks a free port; nothing ever reads this socket,
  // so packets sent to it are taken and never answered.
  udp::socket socket{io, udp::endpoint(make_address("127.0.0.1"), 0)};
  std::uint16_t port() const { return socket.local_endpoint().port(); }
};

// Only records under the connect target are collected; there must be exactly five, all at Trace
// level and in this order. A literal address still produces the resolve lines.
TEST(QuicConnect, AddressLiteralMakesOneAttemptAndLogsEachStep) {
  TestServer server;
  ASSERT_TRUE(server.start()) << server.error();
  log::CaptureSink sink;
  asio::io_context io;
  auto conn = run(io, quic_connect("127.0.0.1", server.port(), trusting(server)));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(*conn) << conn->error().text();
  std::vector<std::string> lines;
  for (auto& r : sink.records()) {
    if (r.target == "ruvo_common::quic::connect") {
      EXPECT_EQ(r.level, log::Level::Trace);
      lines.push_back(r.message);
    }
  }
  auto p = std::to_string(server.port());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "trying to resolve '127.0.0.1:" + p + "'");
  EXPECT_EQ(lines[1], "resolved '127.0.0.1' to 127.0.0.1:" + p);
  EXPECT_EQ(lines[2], "trying to establish connection to '127.0.0.1' at 127.0.0.1:" + p);
  // Only the prefix is checked, because the local port is chosen by the system.
  EXPECT_TRUE(lines[3].starts_with("created endpoint with local address 0.0.0.0:")) << lines[3];
  EXPECT_EQ(lines[4], "established connection to '127.0.0.1' at 127.0.0.1:" + p);
}

TEST(QuicConnect, NameIsResolvedAndVerified) {
  TestServer server;
  ASSERT_TRUE(server.start()) << server.error();
  asio::io_context io;
  auto conn = run(io, quic_connect("localhost", server.port(), trusting(server)));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(*conn) << conn->error().text();
  auto ev = server.wait_event("connected");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["sni"], "localhost");
}

TEST(QuicConnect, UntrustedCertificateIsATlsHandshakeError) {
  TestServer server;
  ASSERT_TRUE(server.start()) << server.error();
  asio::io_context io;
  log::CaptureSink sink;
  // With no config the system store is used, which does not hold the test server's certificate;
  // the same text must also be logged exactly once with a "failed; " prefix.
  auto conn = run(io, quic_connect("localhost", server.port(), std::nullopt));  // system store
  ASSERT_TRUE(conn);
  ASSERT_FALSE(*conn);
  EXPECT_EQ(conn->error().kind(), ConnectErrorKind::TlsHandshake);
  const std::string text =
      "failed to secure connection because invalid peer certificate: The certificate is NOT "
      "trusted. The certificate issuer is unknown.";
  EXPECT_EQ(conn->error().text(), text);
  EXPECT_EQ(sink.count("ruvo_common::quic::connect", "failed; " + text), 1u);
}

TEST(QuicConnect, UnresolvableNameIsInvalidServerName) {
  asio::io_context io;
  // The .invalid top-level name is reserved and never resolves, so this fails before any packet is
  // sent.
  auto conn = run(io, quic_connect("no-such-host.invalid", 443, std::nullopt));
  ASSERT_TRUE(conn);
  ASSERT_FALSE(*conn);
  EXPECT_EQ(conn->error().kind(), ConnectErrorKind::InvalidServerName);
  EXPECT_TRUE(conn->error().text().starts_with("failed to lookup address information: "));
}

TEST(QuicConnect, DeadAddressTimesOut) {
  SilentPort dead;
  asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  // The 5 s bound below shows that the 300 ms limit cut the attempt short instead of leaving it to
  // wait much longer.
  auto conn =
      run(io, quic_connect_within("127.0.0.1", dead.port(), *build_client_config(false, false),
                                  std::chrono::milliseconds(300)));
  ASSERT_TRUE(conn);
  ASSERT_FALSE(*conn);
  EXPECT_EQ(conn->error().kind(), ConnectErrorKind::QuicConnection);
  EXPECT_EQ(conn->error().text(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(QuicConnect, SecondAttemptWinsWhenTheFirstHangs) {
  TestServer server;
  ASSERT_TRUE(server.start()) << server.error();
  SilentPort dead;
  asio::io_context io;
  log::CaptureSink sink;
  auto start = std::chrono::steady_clock::now();
  auto conn =
      run(io, quic_connect_addresses({ep("127.0.0.1", dead.port()), ep("127.0.0.1", server.port())},
                                     "localhost", trusting(server)));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(conn);
  ASSERT_TRUE(*conn) << conn->error().text();
  // The remote port tells which attempt won.
  EXPECT_EQ((*conn)->remote_address().port(), server.port());
  EXPECT_GE(took, std::chrono::milliseconds(50));  // the second attempt starts 50 ms late
  // Only the winning attempt reports an established connection.
  EXPECT_EQ(sink.count("ruvo_common::quic::connect", "established connection"), 1u);
}

TEST(QuicConnect, WhenAllAttemptsFailTheLastFailureIsTheResult) {
  TestServer untrusted, wrong_alpn;
  ASSERT_TRUE(untrusted.start()) << untrusted.error();
  ASSERT_TRUE(wrong_alpn.start({"--alpn", "other"})) << wrong_alpn.error();
  asio::io_context io;
  // Attempt 0 fails at once (untrusted certificate); attempt 1 starts 50 ms later and fails
  // later still (the server refuses the protocol).
  ClientConfig config = trusting(wrong_alpn);
  // Attempt 0 fails first with a TLS handshake error, yet the result must be the QuicConnection
  // error of attempt 1, the one that failed last.
  auto conn = run(io, quic_connect_addresses(
                          {ep("127.0.0.1", untrusted.port()), ep("127.0.0.1", wrong_alpn.port())},
                          "localhost", config));
  ASSERT_TRUE(conn);
  ASSERT_FALSE(*conn);
  EXPECT_EQ(conn->error().kind(), ConnectErrorKind::QuicConnection) << conn->error().text();
  EXPECT_TRUE(conn->error().text().starts_with(
      "closed by peer: the cryptographic handshake failed: error 120"))
      << conn->error().text();
}

}  // namespace
}  // namespace ruvo_common::quic::connect
