#include "quic/udp_batch.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace ruvo_common::quic::detail {
namespace {

using udp = asio::ip::udp;

struct BatchCase {
  const char* name;
  bool gso;
  std::vector<std::size_t> sizes;  // packets in the order ngtcp2 would write them
  std::size_t full;                // a full packet on the path
};
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

// A receiving and a sending socket on loopback.
struct UdpSockets {
  UdpSockets() {
    rx.open(udp::v4());
    rx.bind({asio::ip::make_address("127.0.0.1"), 0});
    rx.non_blocking(true);
    tx.open(udp::v4());
    tx.bind({asio::ip::make_address("127.0.0.1"), 0});
  }

  // Waits for the receive socket to have something queued.
  bool readable() {
    pollfd pfd{rx.native_handle(), POLLIN, 0};
    return ::poll(&pfd, 1, 5000) == 1;
  }

  asio::io_context io;
  udp::socket rx{io}, tx{io};
};

// Packets go through the batch as the write loop sends them; the receiver must see each one
// whole, in order, with its own bytes: a wrong segment size would cut packets apart or glue
// them together. The receiver runs with GRO (runs arrive as one message each, to be split
// back into packets) and without.
class UdpBatchTest : public UdpSockets,
                     public ::testing::TestWithParam<std::tuple<BatchCase, bool>> {
 protected:
  std::vector<std::vector<std::uint8_t>> receive(std::size_t count, bool gro) {
    std::vector<std::vector<std::uint8_t>> got;
    UdpReceiveBatch batch(8, gro ? kMaxGroMessage : kMaxUdpPayload);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{rx.native_handle(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      std::error_code ec;
      std::size_t n = batch.receive(rx.native_handle(), ec, 8);
      EXPECT_FALSE(ec) << ec.message();
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_FALSE(batch.truncated(i));
        EXPECT_EQ(batch.from(i).port(), tx.local_endpoint().port());
        auto d = batch.data(i);
        got.emplace_back(d.begin(), d.end());
      }
    }
    return got;
  }
};

std::uint8_t byte_of(std::size_t packet, std::size_t i) {
  return static_cast<std::uint8_t>(packet * 31 + i * 7);
}

TEST_P(UdpBatchTest, EveryPacketArrivesWholeAndInOrder) {
  const auto& [c, gro] = GetParam();
  if (gro) {
    ASSERT_TRUE(enable_gro(rx.native_handle()));
  }
  UdpSendBatch batch;
  if (!c.gso) batch.disable_gso();
  const auto to = rx.local_endpoint();
  std::size_t calls = 0;
  auto send = [&](const std::uint8_t* data, std::size_t len, std::size_t segment) {
    std::size_t done = 0, datagrams = 0, bytes = 0;
    ASSERT_EQ(batch.send_run(tx.native_handle(), to, data, len, segment, done, datagrams, bytes),
              UdpSendBatch::Sent::All);
    EXPECT_EQ(done, len);
    EXPECT_EQ(bytes, len);
    EXPECT_EQ(datagrams, (len + segment - 1) / segment);
    ++calls;
  };
  auto flush = [&] {
    if (batch.size() > 0) send(batch.data(), batch.size(), batch.segment());
    if (batch.tail_size() > 0) send(batch.tail(), batch.tail_size(), batch.tail_size());
    batch.clear();
  };
  for (std::size_t p = 0; p < c.sizes.size(); ++p) {
    std::uint8_t* out = batch.next();
    for (std::size_t i = 0; i < c.sizes[p]; ++i) out[i] = byte_of(p, i);
    if (batch.commit(c.sizes[p], c.full) != UdpSendBatch::Commit::More) flush();
  }
  flush();
  auto got = receive(c.sizes.size(), gro);
  ASSERT_EQ(got.size(), c.sizes.size());
  for (std::size_t p = 0; p < got.size(); ++p) {
    ASSERT_EQ(got[p].size(), c.sizes[p]) << "packet " << p;
    for (std::size_t i = 0; i < got[p].size(); ++i) {
      ASSERT_EQ(got[p][i], byte_of(p, i)) << "packet " << p << " byte " << i;
    }
  }
  if (!c.gso || !batch.gso()) {
    EXPECT_EQ(calls, c.sizes.size());  // one send per packet
  } else if (std::string(c.name) == "LongRunWithShortLast") {
    EXPECT_LT(calls, c.sizes.size());  // the kernel took the runs whole
  }
}

std::vector<std::size_t> repeat(std::size_t n, std::size_t size, std::vector<std::size_t> then) {
  std::vector<std::size_t> v(n, size);
  v.insert(v.end(), then.begin(), then.end());
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UdpBatchTest,
    ::testing::Combine(
        ::testing::Values(
            // More packets than one GSO send may carry, the last one shorter.
            BatchCase{"LongRunWithShortLast", true, repeat(70, 1200, {333}), 1200},
            // A short packet first (an ACK) goes alone; full ones follow in a run.
            BatchCase{"ShortFirst", true, repeat(1, 60, repeat(5, 1400, {})), 1400},
            // A path MTU probe longer than the run's packets is split off, not cut.
            BatchCase{"ProbeAfterRun", true, repeat(4, 1200, {1406, 1200, 1200, 90}), 1200},
            // A run long enough to outgrow the batch's first buffer, then a probe split off.
            BatchCase{"ProbeAfterGrownRun", true, repeat(20, 1400, {1444, 1400, 90}), 1400},
            // Full packets as a path of 1444 bytes gives them: a run ends at the limit.
            BatchCase{"FullRunAtTheLimit", true, repeat(50, 1444, {}), 1444},
            BatchCase{"SinglePacket", true, {1}, 1200},
            BatchCase{"WithoutGso", false, repeat(10, 1200, {1406, 77}), 1200}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<BatchCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_Gro" : "_Plain");
    });

// A run ends when one more packet of its own size would not fit one GSO send (64 segments,
// 65000 bytes): no shorter, so a send quantum of full packets goes out in as few sends as
// the kernel allows.
TEST(UdpSendBatchTest, RunEndsWhereTheNextPacketWouldNotFit) {
  struct Limit {
    std::size_t size, packets;
  };
  for (auto [size, packets] :
       {Limit{1444, 45}, Limit{1452, 44}, Limit{1200, 54}, Limit{1000, 64}, Limit{2048, 31}}) {
    UdpSendBatch batch;
    std::size_t count = 1;
    while (batch.commit(size, size) == UdpSendBatch::Commit::More) ++count;
    EXPECT_EQ(count, packets) << size << "-byte packets";
    EXPECT_EQ(batch.size(), count * size);
  }
}

// With GRO a GSO send arrives as one message: one receive hands out each datagram of it,
// the last one shorter, all from the sender.
TEST(UdpReceiveBatchTest, GroMessageComesAsItsDatagrams) {
  UdpSockets s;
  ASSERT_TRUE(enable_gro(s.rx.native_handle()));
  std::vector<std::size_t> sizes = repeat(10, 1200, {333});
  std::vector<std::uint8_t> run;
  for (std::size_t p = 0; p < sizes.size(); ++p) {
    for (std::size_t i = 0; i < sizes[p]; ++i) run.push_back(byte_of(p, i));
  }
  UdpSendBatch sender;
  std::size_t done = 0, datagrams = 0, bytes = 0;
  ASSERT_EQ(sender.send_run(s.tx.native_handle(), s.rx.local_endpoint(), run.data(), run.size(),
                            1200, done, datagrams, bytes),
            UdpSendBatch::Sent::All);
  if (!sender.gso()) GTEST_SKIP() << "the kernel refused GSO";
  ASSERT_TRUE(s.readable());
  UdpReceiveBatch batch(1, kMaxGroMessage);
  std::error_code ec;
  ASSERT_EQ(batch.receive(s.rx.native_handle(), ec, 1), sizes.size());  // one message
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(batch.drained());  // a full batch of one: there may be more
  for (std::size_t p = 0; p < sizes.size(); ++p) {
    auto d = batch.data(p);
    ASSERT_EQ(d.size(), sizes[p]) << "packet " << p;
    EXPECT_FALSE(batch.truncated(p));
    EXPECT_EQ(batch.from(p), s.tx.local_endpoint());
    for (std::size_t i = 0; i < d.size(); ++i) ASSERT_EQ(d[i], byte_of(p, i)) << p << "/" << i;
  }
  EXPECT_EQ(batch.receive(s.rx.native_handle(), ec, 1), 0u);
  EXPECT_TRUE(batch.drained());
}

// A datagram longer than any packet a peer may send is marked truncated, whether the slot
// cut it (no GRO) or held it whole (GRO), and the next datagram is unaffected.
TEST(UdpReceiveBatchTest, OverlongDatagramIsTruncated) {
  for (bool gro : {false, true}) {
    UdpSockets s;
    if (gro) {
      ASSERT_TRUE(enable_gro(s.rx.native_handle()));
    }
    std::vector<std::uint8_t> big(kMaxUdpPayload + 500, 0xab), small(100, 0xcd);
    s.tx.send_to(asio::buffer(big), s.rx.local_endpoint());
    s.tx.send_to(asio::buffer(small), s.rx.local_endpoint());
    UdpReceiveBatch batch(4, gro ? kMaxGroMessage : kMaxUdpPayload);
    std::vector<std::pair<std::size_t, bool>> got;  // size, truncated
    while (got.size() < 2 && s.readable()) {
      std::error_code ec;
      std::size_t n = batch.receive(s.rx.native_handle(), ec, 4);
      for (std::size_t i = 0; i < n; ++i)
        got.emplace_back(batch.data(i).size(), batch.truncated(i));
    }
    ASSERT_EQ(got.size(), 2u) << (gro ? "gro" : "plain");
    EXPECT_TRUE(got[0].second) << (gro ? "gro" : "plain");
    EXPECT_EQ(got[1], std::make_pair(std::size_t{100}, false)) << (gro ? "gro" : "plain");
  }
}

}  // namespace
}  // namespace ruvo_common::quic::detail
