// The loopback server releases closed connections beyond the records it keeps, so thousands
// of handshakes do not grow it without bound.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <ruvo_common/quic/connection.hpp>

#include "quic/quic_test_support.hpp"

namespace ruvo_common::quic {
namespace {

using testing::connect;
using testing::pump_event;
using testing::run;
using testing::trusting;

TEST(TestServerRelease, OnlyTheNewestClosedConnectionsAreKept) {
  vesk_testing::TestServer server;
  ASSERT_TRUE(server.start({"--closed-kept", "8"})) << server.error();
  asio::io_context io;
  const int total = 40;
  for (int i = 0; i < total; ++i) {
    auto conn = run(io, connect(server.port(), "localhost", trusting(server)));
    ASSERT_TRUE(conn && *conn) << i;
    (*conn)->close(0, "done");
    ASSERT_TRUE(pump_event(io, server, "closed")) << i;
  }
  auto reply = server.command({{"cmd", "connections"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const auto& list = reply["connections"];
  ASSERT_EQ(list.size(), 8u) << reply.dump();
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]["conn"], total - 8 + 1 + static_cast<int>(i));
    EXPECT_EQ(list[i]["closed"], true);
  }
  // The newest closed one still answers for its record.
  EXPECT_EQ(server.command({{"cmd", "record"}, {"conn", total}})["ok"], true);
  EXPECT_NE(server.command({{"cmd", "record"}, {"conn", 1}})["ok"], true);
}

}  // namespace
}  // namespace ruvo_common::quic
