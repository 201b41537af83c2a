// The bare ngtcp2 loop the transport benchmarks divide by: it must move data correctly in
// both modes, and its batched mode must batch as far as ngtcp2 and the kernel let it, or the
// ratios against it flatter us.
#include "raw_quic/raw_quic.hpp"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "vesk_testing/test_server.hpp"

namespace {

namespace raw = vesk_bench::raw;

constexpr auto kTimeout = std::chrono::seconds(20);

// The test server supplies the certificate and key the raw server presents.
class RawQuic : public ::testing::Test {
 protected:
  void start(raw::Options options) {
    options_ = options;
    ASSERT_TRUE(keys_.start({"--write-key", "{dir}/key.pem"})) << keys_.error();
    server_ = raw::Server::spawn(keys_.cert_path(), keys_.dir() + "/key.pem", options);
    ASSERT_TRUE(server_);
  }
  std::unique_ptr<raw::Client> connect() {
    return raw::Client::connect(server_->port(), keys_.cert_path(), options_, kTimeout);
  }

  raw::Options options_;
  vesk_testing::TestServer keys_;
  std::unique_ptr<raw::Server> server_;
};

class RawQuicModes : public RawQuic, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start({.batching = GetParam()})); }
};

TEST_P(RawQuicModes, EchoesDatagramsAndDeliversStreams) {
  auto c = connect();
  ASSERT_TRUE(c);
  for (std::uint8_t i = 0; i < 20; ++i) {
    std::vector<std::uint8_t> d(100 + i * 50, i);
    c->send_datagram(d);
    auto back = c->recv_datagram(kTimeout);
    ASSERT_TRUE(back) << "datagram " << int(i);
    EXPECT_EQ(*back, d);
  }
  // Acknowledged in full only if the server decoded every packet (with GRO, every segment of
  // every coalesced message).
  EXPECT_TRUE(c->send_stream(8 << 20, kTimeout));
  EXPECT_TRUE(c->send_stream(3 << 20, kTimeout));
}

INSTANTIATE_TEST_SUITE_P(Modes, RawQuicModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Batched" : "Plain"; });

// The bare client's own connection ids are one byte, as ours are, and it issues more once the
// handshake is confirmed: an id drawn twice (one client in 256) made ngtcp2 fail that write and
// end the connection, so scale runs lost whole clients with whichever server they measured.
// 1500 clients meet such a draw with a chance of 99.7 %.
TEST_F(RawQuic, EveryClientKeepsItsConnectionOnceConfirmed) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  constexpr int kClients = 1500;
  const std::vector<std::uint8_t> d(100, 7);
  int lost = 0;
  for (int i = 0; i < kClients; ++i) {
    auto c = connect();
    ASSERT_TRUE(c) << "client " << i;
    // The first echo comes with the confirmation; the send after it issues the new ids.
    for (int round = 0; round < 2; ++round) {
      c->send_datagram(d);
      if (!c->recv_datagram(std::chrono::seconds(5))) {
        ++lost;
        break;
      }
    }
  }
  EXPECT_EQ(lost, 0) << "of " << kClients << " clients";
}

// A write that ngtcp2's send quantum limits goes out with one GSO send.
TEST_F(RawQuic, BatchedSendsAWholeSendQuantumAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start({.batching = true}));
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send_stream(16 << 20, kTimeout));
  ngtcp2_conn* conn = c->conn().conn;
  const std::size_t quantum =
      ngtcp2_conn_get_send_quantum(conn) / ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  EXPECT_EQ(c->conn().largest_send, std::min<std::size_t>(quantum, 64));
}

}  // namespace
