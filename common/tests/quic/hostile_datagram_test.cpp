// Anyone can send a UDP datagram to a client's or a server's port. Empty and garbage datagrams
// must be dropped one by one, never end a connection or the server.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <expected>
#include <optional>
#include <ruvo_common/quic/connection.hpp>
#include <vector>

#include "quic/quic_test_support.hpp"

namespace ruvo_common::quic {
namespace {

using asio::ip::udp;
using testing::connect;
using testing::run;
using testing::trusting;

std::vector<std::vector<std::uint8_t>> hostile_datagrams() {
  std::vector<std::vector<std::uint8_t>> out;
  out.push_back({});      // empty: ngtcp2 refuses it as an invalid argument
  out.push_back({0x00});  // one byte
  // A long header (Initial, version 1) with nonsense lengths and payload.
  std::vector<std::uint8_t> initial{0xC0, 0x00, 0x00, 0x00, 0x01, 0x08};
  initial.resize(1200, 0xAB);
  out.push_back(initial);
  // Short headers for every one-byte connection id the client could own: they reach its
  // connection and fail to decrypt.
  for (int cid = 0; cid < 256; ++cid) {
    std::vector<std::uint8_t> d{0x40, static_cast<std::uint8_t>(cid)};
    d.resize(60, static_cast<std::uint8_t>(cid * 7));
    out.push_back(d);
  }
  // A version negotiation lookalike and an unknown version.
  out.push_back({0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01});
  out.push_back({0xC0, 0x1A, 0x2A, 0x3A, 0x4A, 0x00, 0x00});
  return out;
}

Bytes payload(std::uint8_t seed) {
  return Bytes::from_vector(std::vector<std::uint8_t>(100, seed));
}

TEST(HostileDatagrams, SendingAnEmptyDatagramSendsNothingAndKeepsTheConnection) {
  vesk_testing::TestServer server;
  ASSERT_TRUE(server.start()) << server.error();
  asio::io_context io;
  auto conn = run(io, connect(server.port(), "localhost", trusting(server)));
  ASSERT_TRUE(conn && *conn);
  auto& c = **conn;
  ASSERT_TRUE(c.send_datagram(Bytes{}));
  std::optional<std::expected<Bytes, ConnectionError>> echo;
  for (int attempt = 0; attempt < 10 && !(echo && *echo); ++attempt) {
    ASSERT_TRUE(c.send_datagram(payload(7)));
    echo = run(io, c.read_datagram(), std::chrono::seconds(1));
  }
  ASSERT_TRUE(echo && *echo) << (echo ? echo->error().text() : "no echo");
  // The first echo is the real one: the empty datagram never reached the server.
  EXPECT_EQ(**echo, payload(7));
  EXPECT_FALSE(c.close_reason()) << c.close_reason()->text();
}

TEST(HostileDatagrams, EmptyAndGarbageDatagramsLeaveClientAndServerWorking) {
  vesk_testing::TestServer server;
  ASSERT_TRUE(server.start()) << server.error();
  asio::io_context io;
  auto conn = run(io, connect(server.port(), "localhost", trusting(server)));
  ASSERT_TRUE(conn && *conn);
  auto& c = **conn;

  udp::socket prober(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint targets[] = {
      {asio::ip::make_address("127.0.0.1"), c.local_address().port()},  // the client
      {asio::ip::make_address("127.0.0.1"), server.port()},             // the server
  };
  std::uint8_t seed = 1;
  for (const auto& target : targets) {
    SCOPED_TRACE(target.port());
    for (const auto& d : hostile_datagrams()) prober.send_to(asio::buffer(d), target);
    // Datagrams are unreliable: a few tries, each answered by an echo of its own.
    std::optional<std::expected<Bytes, ConnectionError>> echo;
    for (int attempt = 0; attempt < 10 && !(echo && *echo); ++attempt) {
      ASSERT_TRUE(c.send_datagram(payload(seed)));
      echo = run(io, c.read_datagram(), std::chrono::seconds(1));
    }
    ASSERT_TRUE(echo && *echo) << (echo ? echo->error().text() : "no echo");
    EXPECT_EQ(**echo, payload(seed));
    EXPECT_FALSE(c.close_reason()) << c.close_reason()->text();
    ++seed;
  }
  // The server still takes new connections.
  auto second = run(io, connect(server.port(), "localhost", trusting(server)));
  ASSERT_TRUE(second && *second) << (second ? second->error().text() : "timeout");
  EXPECT_TRUE(server.command({{"cmd", "ping"}})["ok"]);
}

}  // namespace
}  // namespace ruvo_common::quic
