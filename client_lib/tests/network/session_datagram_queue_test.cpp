// A session's queue of received datagrams against the loopback room server: bounded by bytes,
// the oldest dropped first, and every drop counted.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_common/quic/connection.hpp>

#include "room_server_fixture.hpp"
#include "test_support.hpp"

namespace ruvo_client_lib::testing {
namespace {

using connection_pool::OpenSession;
using connection_pool::SessionReader;
using connection_pool::WebTransportEvent;

// Runs `f` on the pool's thread, where the session's reader lives, and returns its result.
template <class F>
auto on_pool(connection_pool::ConnectionPool& pool, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(pool.executor(), [&task] { task(); });
  return result.get();
}

using SessionDatagramQueue = RoomServerFixture;

// The server sends more than the queue holds to a session nobody reads: the queue keeps the
// newest that fit its 1,250,000 bytes, and what it dropped is counted, so that every datagram
// the connection received is either read or counted, exactly.
TEST_F(SessionDatagramQueue, UnreadDatagramsBeyondItsBytesAreDroppedOldestFirstAndCounted) {
  constexpr std::size_t kQueueBytes = ruvo_common::quic::TransportConfig{}.datagram_receive_buffer;
  constexpr std::size_t kSize = 1000;  // as received: the session prefix, then the body
  constexpr std::size_t kHeld = kQueueBytes / kSize;
  constexpr std::uint32_t kSent = kHeld + 400;

  auto uri = ruvo_common::uri::Uri::parse(fmt::format("https://127.0.0.1:{}", server.port()));
  ASSERT_TRUE(uri);
  // co_spawn's future needs a default-constructible value. No temporaries in the co_await
  // expression: g++ 12 destroys them twice.
  auto opening = pool->open_session({"c", *uri}, hello_for(direct_token(server.port())),
                                    ruvo_common::quic::connect::ConnectOptions{true, true});
  auto open =
      [&]() -> asio::awaitable<
                std::optional<std::expected<OpenSession, connection_pool::ConnectionPoolError>>> {
    co_return co_await std::move(opening);
  };
  auto opened = asio::co_spawn(pool->executor(), open(), asio::use_future).get();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(*opened) << opened->error().text();
  auto session = std::make_shared<std::optional<OpenSession>>(std::move(**opened));
  // Released on the pool's thread, where it lives, however the test ends.
  struct Release {
    connection_pool::ConnectionPool& pool;
    std::shared_ptr<std::optional<OpenSession>> session;
    ~Release() {
      on_pool(pool, [&] {
        session->reset();
        return 0;
      });
    }
  } release{*pool, session};
  const std::size_t prefix =
      on_pool(*pool, [&] { return (*session)->writer->session_id().size(); });

  // Each datagram says which it was.
  std::vector<std::uint64_t> replies;
  for (std::uint32_t i = 0; i < kSent; ++i) {
    std::string body(kSize - prefix, '\0');
    body.replace(0, 8, fmt::format("{:08x}", i));
    replies.push_back(server.send({{"cmd", "room_datagram"}, {"data", hex_of(body)}}));
  }
  for (auto id : replies) ASSERT_EQ(server.wait_reply(id)["ok"], true);
  // Sent and either received or declared lost: loopback loses hardly any.
  // Statistics are read from any thread, through the session's own handle.
  const ruvo_common::quic::Connection& connection = (*session)->writer->connection();
  ASSERT_TRUE(eventually([&] {
    const auto lost = server.command({{"cmd", "stats"}})["datagrams_lost"].get<std::uint64_t>();
    return connection.stats().datagrams_received + lost >= kSent;
  }));
  const std::uint64_t received = connection.stats().datagrams_received;
  ASSERT_GT(received, kHeld);

  // The count comes with the sink, also for what was dropped before it was set.
  std::uint64_t dropped = 0;
  std::vector<std::uint32_t> read;
  on_pool(*pool, [&] {
    SessionReader& reader = (*session)->reader;
    reader.count_dropped([&](std::uint64_t n) { dropped += n; });
    for (;;) {
      auto item = reader.try_next();
      auto* event = std::get_if<WebTransportEvent>(&item);
      if (!event) break;
      if (auto* d = std::get_if<WebTransportEvent::Datagram>(&event->value)) {
        std::string index(reinterpret_cast<const char*>(d->bytes.data()) + prefix, 8);
        read.push_back(static_cast<std::uint32_t>(std::stoul(index, nullptr, 16)));
      }
    }
    return 0;
  });
  EXPECT_EQ(read.size(), kHeld);
  EXPECT_EQ(dropped, received - kHeld);
  EXPECT_EQ(dropped + read.size(), received);
  // The newest, in order: without loss, the last ones sent.
  for (std::size_t i = 1; i < read.size(); ++i) EXPECT_LT(read[i - 1], read[i]);
  if (received == kSent && !read.empty()) {
    EXPECT_EQ(read.front(), kSent - kHeld);
    EXPECT_EQ(read.back(), kSent - 1);
  }
  // The connection handed every one on: its own buffer dropped none.
  EXPECT_EQ(connection.stats().datagrams_unread, 0u);
}

}  // namespace
}  // namespace ruvo_client_lib::testing
