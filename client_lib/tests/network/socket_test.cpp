// Peer sockets between two clients of one room on the loopback room server: reliable and
// unreliable messages in both directions, sends before the join, close and reconnect
// semantics, the size limits, and streams the server scripts (oversized announcements, empty
// messages, streams cut short, streams it stops).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <future>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_client_lib/socket/socket.hpp>
#include <ruvo_common/datagram/datagram.hpp>

#include "room_server_fixture.hpp"
#include "test_support.hpp"

namespace ruvo_client_lib::testing {
namespace {

using downstream::RoomStatus;
using room::Room;
using ruvo_common::api::PeerId;
using ruvo_common::api::SocketAddress;
using socket::Socket;
using socket::SocketType;
using vesk_testing::json;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const ruvo_common::Bytes& b) { return std::string(b.begin(), b.end()); }

// Parks the pool's thread in a posted handler from construction to destruction.
class PoolThreadHold {
 public:
  explicit PoolThreadHold(connection_pool::ConnectionPool& pool) {
    std::promise<void> parked;
    auto is_parked = parked.get_future();
    asio::post(pool.executor(), [&parked, released = released_.get_future()] {
      parked.set_value();
      released.wait();
    });
    is_parked.wait();
  }
  ~PoolThreadHold() { released_.set_value(); }
  PoolThreadHold(const PoolThreadHold&) = delete;
  PoolThreadHold& operator=(const PoolThreadHold&) = delete;

 private:
  std::promise<void> released_;
};

struct SocketClient {
  Collector collector;
  std::shared_ptr<Room> room;
  std::uint32_t peer_id = 0;

  bool wait_joined(std::size_t joins = 1) {
    return collector.wait(
        [&] {
          std::size_t n = 0;
          for (const auto& s : collector.statuses_locked()) n += s.status == RoomStatus::Joined;
          return n >= joins && collector.statuses_locked().back().status == RoomStatus::Joined;
        },
        std::chrono::seconds(15));
  }
  // Messages received on sockets of `kind`, in arrival order.
  std::vector<DownstreamMessage::Socket> received(SocketType kind) {
    std::vector<DownstreamMessage::Socket> out;
    for (auto& m : collector.sockets())
      if (m.socket->kind() == kind) out.push_back(m);
    return out;
  }
  bool wait_received(SocketType kind, std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return collector.wait(
        [&] {
          std::size_t got = 0;
          for (auto& m : collector.sockets_locked()) got += m.socket->kind() == kind;
          return got >= n;
        },
        timeout);
  }
};

struct Sockets : RoomServerFixture {
  std::unique_ptr<SocketClient> join() {
    auto c = std::make_unique<SocketClient>();
    c->room = Room::create(pool, std::nullopt, hello_for(direct_token(server.port())),
                           std::make_shared<room::NoFilter>(), c->collector.downstream());
    return c;
  }
  std::unique_ptr<SocketClient> joined() {
    auto c = join();
    EXPECT_TRUE(c->wait_joined());
    EXPECT_TRUE(eventually([&] { return c->room->own_peer_id().has_value(); }));
    if (auto id = c->room->own_peer_id()) c->peer_id = id->value;
    return c;
  }
  // The server's connection id of the client with this peer id.
  json conn_of(std::uint32_t peer_id) {
    auto state = server.command({{"cmd", "room_state"}});
    for (auto& r : state["rooms"])
      for (auto& p : r["peers"])
        if (p["peer_id"] == peer_id) return p["conn"];
    ADD_FAILURE() << "no connection for peer " << peer_id << ": " << state.dump();
    return nullptr;
  }
};

// Sends `message` on the unreliable socket until `to` has received `n` unreliable messages
// (datagrams may be lost).
bool send_until_received(Socket& socket, const std::string& message, SocketClient& to,
                         std::size_t n) {
  for (int i = 0; i < 50; ++i) {
    if (!socket.send(bytes_of(message))) return false;
    if (to.wait_received(SocketType::Unreliable, n, std::chrono::milliseconds(100))) return true;
  }
  return false;
}

TEST_F(Sockets, ReliableMessagesArriveInOrderAndTheReplyFindsTheOpener) {
  auto a = joined();
  auto b = joined();
  auto s = a->room->create_reliable_socket(PeerId(b->peer_id), 1, 3, -9);
  ASSERT_TRUE(s);

  std::string largest(socket::kMaxMessageBytes, '\0');
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 31 % 251);
  const std::vector<std::string> sent{"first", "", std::string(5000, 'm'), largest, "last"};
  for (const auto& m : sent) ASSERT_TRUE(s->send(bytes_of(m)));
  const std::vector<std::uint8_t> too_long(socket::kMaxMessageBytes + 1);
  auto refused = s->send(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), socket::SocketErrorKind::MessageTooLong);
  EXPECT_EQ(refused.error().text(), "message can be at most 10485760 bytes long");

  ASSERT_TRUE(b->wait_received(SocketType::Reliable, sent.size(), std::chrono::seconds(30)));
  auto got = b->received(SocketType::Reliable);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(text_of(got[i].data) == sent[i]) << "message " << i;
    EXPECT_EQ(got[i].socket, got[0].socket);
  }
  const auto inbound = got[0].socket;
  EXPECT_EQ(inbound->information(),
            (socket::SocketInfo{0, PeerId(a->peer_id), 3, -9, SocketType::Reliable, true}));
  EXPECT_TRUE(eventually([&] { return s->information().unsent_bytes == 0; }));

  // The answer travels on a stream of its own back to the socket A opened.
  ASSERT_TRUE(inbound->send(bytes_of("pong")));
  ASSERT_TRUE(a->wait_received(SocketType::Reliable, 1));
  auto answer = a->received(SocketType::Reliable);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].socket, s);
  EXPECT_EQ(text_of(answer[0].data), "pong");
  EXPECT_FALSE(s->information().is_inbound);
  EXPECT_EQ(s->remote_peer_id(), PeerId(b->peer_id));
}

TEST_F(Sockets, SharedBuffersGoOutAsTheirBytesInOrderWithCopiedOnes) {
  auto a = joined();
  auto b = joined();
  auto s = a->room->create_reliable_socket(PeerId(b->peer_id), 1, 0, 0);
  ASSERT_TRUE(s);
  // Slices of one buffer, small (gathered with others) and larger than a stream write, handed
  // over between copied messages; the buffer itself is dropped before they have gone out.
  std::string text(300000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 % 253);
  std::vector<std::string> sent;
  {
    const auto shared = ruvo_common::Bytes::copy_from(std::string_view(text));
    for (auto [begin, end] :
         {std::pair<std::size_t, std::size_t>{0, 10}, {10, 200000}, {5, 5}, {200000, 300000}}) {
      ASSERT_TRUE(s->send(shared.slice(begin, end)));
      sent.push_back(text.substr(begin, end - begin));
      ASSERT_TRUE(s->send(bytes_of("copied")));
      sent.push_back("copied");
    }
    auto refused = s->send(
        ruvo_common::Bytes::from_vector(std::vector<std::uint8_t>(socket::kMaxMessageBytes + 1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), socket::SocketErrorKind::MessageTooLong);
  }
  ASSERT_TRUE(b->wait_received(SocketType::Reliable, sent.size()));
  auto got = b->received(SocketType::Reliable);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(text_of(got[i].data) == sent[i]) << i;
  EXPECT_TRUE(eventually([&] { return s->information().unsent_bytes == 0; }));

  // An unreliable socket sends a shared buffer's bytes as one datagram.
  auto u = a->room->create_unreliable_socket(PeerId(b->peer_id), 2, 0, 0);
  ASSERT_TRUE(u);
  bool arrived = false;
  for (int i = 0; i < 50 && !arrived; ++i) {
    ASSERT_TRUE(u->send(ruvo_common::Bytes::copy_from(std::string_view("datagram"))));
    arrived = b->wait_received(SocketType::Unreliable, 1, std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(arrived);
  EXPECT_EQ(text_of(b->received(SocketType::Unreliable)[0].data), "datagram");
}

TEST_F(Sockets, SendsBeforeTheJoinGoOutAfterItInOrder) {
  auto b = joined();
  // The next connection's answer waits, so the sockets below exist before the join.
  ASSERT_EQ(server.command(
                {{"cmd", "room_script"}, {"behaviours", json::array({{{"delay_ms", 500}}})}})["ok"],
            true);
  auto c = join();
  auto reliable = c->room->create_reliable_socket(PeerId(b->peer_id), 1, 0, 0);
  auto unreliable = c->room->create_unreliable_socket(PeerId(b->peer_id), 2, 0, 0);
  ASSERT_TRUE(reliable && unreliable);
  ASSERT_EQ(c->room->session_writer()->get(), nullptr);
  for (const char* m : {"1", "2", "3"}) ASSERT_TRUE(reliable->send(bytes_of(m)));
  // Closed right after its send, still before the join: the message goes out all the same.
  auto closed_early = c->room->create_reliable_socket(PeerId(b->peer_id), 3, 0, 0);
  ASSERT_TRUE(closed_early->send(bytes_of("early")));
  closed_early->close();
  EXPECT_TRUE(unreliable->send(bytes_of("before")));  // nothing to send it on: dropped
  EXPECT_GT(reliable->information().unsent_bytes, 0u);

  ASSERT_TRUE(c->wait_joined());
  ASSERT_TRUE(b->wait_received(SocketType::Reliable, 4));
  std::vector<std::string> texts, early;
  for (auto& m : b->received(SocketType::Reliable)) {
    (m.socket->address().port() == 1 ? texts : early).push_back(text_of(m.data));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(early, (std::vector<std::string>{"early"}));
  EXPECT_TRUE(eventually([&] { return reliable->information().unsent_bytes == 0; }));

  ASSERT_TRUE(send_until_received(*unreliable, "after", *b, 1));
  for (auto& m : b->received(SocketType::Unreliable)) EXPECT_EQ(text_of(m.data), "after");
}

TEST_F(Sockets, CloseLetsSentMessagesThroughAndRefusesLaterSends) {
  auto a = joined();
  auto b = joined();
  auto reliable = a->room->create_reliable_socket(PeerId(b->peer_id), 1, 0, 0);
  auto unreliable = a->room->create_unreliable_socket(PeerId(b->peer_id), 2, 0, 0);
  auto never_used = a->room->create_reliable_socket(PeerId(b->peer_id), 3, 0, 0);
  ASSERT_TRUE(reliable && unreliable && never_used);

  ASSERT_TRUE(reliable->send(bytes_of("bye")));
  reliable->close();
  unreliable->close();
  never_used->close();
  for (Socket* s : {reliable.get(), unreliable.get(), never_used.get()}) {
    auto r = s->send(bytes_of("late"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "socket closed");
    s->close();  // again: nothing changes
  }
  ASSERT_TRUE(b->wait_received(SocketType::Reliable, 1));
  EXPECT_EQ(text_of(b->received(SocketType::Reliable)[0].data), "bye");
  EXPECT_EQ(reliable->information().unsent_bytes, 0u);

  // The server saw the stream of port 1 end, and none at all for port 3.
  auto port_is = [](std::uint32_t port) {
    return [port](const json& ev) {
      return ev.contains("address") &&
             SocketAddress(ev["address"].get<std::uint64_t>()).port() == port;
    };
  };
  auto ended = server.wait_event("room_socket_stream", std::chrono::seconds(10), port_is(1));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value("fin", false), true) << ended->dump();
  auto marker = a->room->create_reliable_socket(PeerId(b->peer_id), 4, 0, 0);
  ASSERT_TRUE(marker->send(bytes_of("marker")));
  marker->close();
  ASSERT_TRUE(server.wait_event("room_socket_stream", std::chrono::seconds(10), port_is(4)));
  EXPECT_FALSE(server.wait_event("room_socket_stream", std::chrono::milliseconds(0), port_is(3)));
}

TEST_F(Sockets, AReconnectClosesTheSocketsOfTheOldSession) {
  auto a = joined();
  auto b = joined();
  auto reliable = a->room->create_reliable_socket(PeerId(b->peer_id), 1, 0, 0);
  auto unreliable = a->room->create_unreliable_socket(PeerId(b->peer_id), 2, 0, 0);
  ASSERT_TRUE(reliable->send(bytes_of("x")));
  ASSERT_TRUE(b->wait_received(SocketType::Reliable, 1));

  const json conn = conn_of(a->peer_id);
  ASSERT_EQ(server.command({{"cmd", "close"}, {"conn", conn}, {"code", 1}})["ok"], true);
  ASSERT_TRUE(a->wait_joined(2));
  for (Socket* s : {reliable.get(), unreliable.get()}) {
    auto r = s->send(bytes_of("y"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "socket closed");
  }
  EXPECT_EQ(reliable->information().unsent_bytes, 0u);

  // A new socket works on the new session.
  auto fresh = a->room->create_reliable_socket(PeerId(b->peer_id), 3, 0, 0);
  ASSERT_TRUE(fresh->send(bytes_of("z")));
  ASSERT_TRUE(b->wait_received(SocketType::Reliable, 2));
  EXPECT_EQ(text_of(b->received(SocketType::Reliable)[1].data), "z");
}

TEST_F(Sockets, UnreliableMessagesBothWaysWithinTheDatagramLimit) {
  auto a = joined();
  auto b = joined();
  // Negative priority and label travel in the signed form.
  auto u = a->room->create_unreliable_socket(PeerId(b->peer_id), 1, -5, -7);
  ASSERT_TRUE(u);
  ASSERT_TRUE(send_until_received(*u, "ping", *b, 1));
  auto got = b->received(SocketType::Unreliable);
  EXPECT_EQ(text_of(got[0].data), "ping");
  const auto inbound = got[0].socket;
  EXPECT_EQ(inbound->information(),
            (socket::SocketInfo{0, PeerId(a->peer_id), -5, -7, SocketType::Unreliable, true}));
  ASSERT_TRUE(send_until_received(*inbound, "pong", *a, 1));
  auto answer = a->received(SocketType::Unreliable);
  EXPECT_EQ(answer[0].socket, u);
  EXPECT_EQ(text_of(answer[0].data), "pong");

  // The limit counts the whole datagram: session prefix, kind, socket header and message.
  auto session = a->room->session_writer()->get();
  ASSERT_TRUE(session);
  const auto max = session->connection().max_datagram_size();
  ASSERT_TRUE(max);
  std::vector<std::uint8_t> overhead;
  session->session_id().encode(overhead);
  ASSERT_TRUE(ruvo_common::datagram::DatagramHeader::make_socket(
                  ruvo_common::datagram::SocketHeader{u->address(), -5, -7})
                  .serialize(overhead));
  EXPECT_TRUE(u->send(std::vector<std::uint8_t>(*max - overhead.size())));
  auto refused = u->send(std::vector<std::uint8_t>(*max - overhead.size() + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), fmt::format("message can be at most {} bytes long", *max));
  EXPECT_EQ(refused.error().limit(), *max);
  EXPECT_EQ(u->information().unsent_bytes, 0u);
}

TEST_F(Sockets, IncomingStreamsTheServerScripts) {
  auto a = joined();
  struct Case {
    const char* what;
    json parts;
    std::vector<std::string> delivered;  // then "after", from a second stream of the address
  };
  const Case cases[] = {
      {"an announcement of 20000000 bytes is skipped whole",
       json::array({{{"announce", 20000000}}, {{"message", hex_of("next")}}}),
       {"next"}},
      {"empty messages arrive empty",
       json::array({{{"message", ""}}, {{"message", hex_of("z")}}, {{"message", ""}}}),
       {"", "z", ""}},
      {"a message cut short by the end of the stream is dropped",
       json::array({{{"message", hex_of("aa")}}, {{"announce", 10}, {"bytes", 3}}}),
       {"aa"}},
  };
  std::uint32_t peer = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto address = *SocketAddress::pack(PeerId(++peer), 7, false);
    auto count_from_peer = [&] {
      std::size_t n = 0;
      for (auto& m : a->collector.sockets_locked()) n += m.socket->remote_peer_id() == PeerId(peer);
      return n;
    };
    // The scripted stream, then (once its messages are in) a second one on the same address.
    std::size_t wanted = c.delivered.size();
    for (const json& parts : {c.parts, json::array({{{"message", hex_of("after")}}})}) {
      auto r = server.command({{"cmd", "room_socket_stream"},
                               {"address", address.value},
                               {"priority", 0},
                               {"label", 0},
                               {"parts", parts}},
                              std::chrono::seconds(30));
      ASSERT_EQ(r["ok"], true) << r.dump();
      ASSERT_TRUE(
          a->collector.wait([&] { return count_from_peer() >= wanted; }, std::chrono::seconds(30)));
      ++wanted;
    }
    auto expected = c.delivered;
    expected.push_back("after");
    std::vector<std::string> texts;
    std::shared_ptr<Socket> first;
    for (auto& m : a->collector.sockets()) {
      if (m.socket->remote_peer_id() != PeerId(peer)) continue;
      texts.push_back(text_of(m.data));
      if (!first) first = m.socket;
      EXPECT_EQ(m.socket, first);  // both streams reach one socket
      EXPECT_TRUE(m.socket->is_inbound());
    }
    EXPECT_EQ(texts, expected);
  }

  // A reply for a port this client never opened, and a stream from peer 0, are dropped.
  const std::size_t before = a->collector.sockets().size();
  for (auto address :
       {*SocketAddress::pack(PeerId(9), 99, true), *SocketAddress::pack(PeerId(0), 5, false),
        *SocketAddress::pack(PeerId(9), 100, false)}) {
    ASSERT_EQ(server.command({{"cmd", "room_socket_stream"},
                              {"address", address.value},
                              {"priority", 0},
                              {"label", 0},
                              {"parts", json::array({{{"message", hex_of("m")}}})}})["ok"],
              true);
  }
  ASSERT_TRUE(a->collector.wait([&] { return a->collector.sockets_locked().size() > before; }));
  auto all = a->collector.sockets();
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_EQ(all.back().socket->address().port(), 100u);
}

TEST_F(Sockets, AStreamThePeerStopsEndsTheWriter) {
  auto a = joined();
  auto b = joined();
  ASSERT_EQ(
      server.command(
          {{"cmd", "room_stop_socket_streams"}, {"conn", conn_of(a->peer_id)}, {"code", 5}})["ok"],
      true);
  auto s = a->room->create_reliable_socket(PeerId(b->peer_id), 1, 0, 0);
  const std::string chunk(100'000, 'q');
  // Sends succeed until the writer hears of the stop; then the socket is closed for good.
  ASSERT_TRUE(eventually([&] { return !s->send(bytes_of(chunk)); }, std::chrono::seconds(20)));
  auto r = s->send(bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "socket closed");
  EXPECT_TRUE(eventually([&] { return s->information().unsent_bytes == 0; }));
  ASSERT_TRUE(server.wait_event("room_socket_stream", std::chrono::seconds(10),
                                [](const json& ev) { return ev.contains("stopped"); }));

  ASSERT_EQ(server.command({{"cmd", "room_stop_socket_streams"},
                            {"conn", conn_of(a->peer_id)},
                            {"on", false}})["ok"],
            true);
  auto next = a->room->create_reliable_socket(PeerId(b->peer_id), 2, 0, 0);
  ASSERT_TRUE(next->send(bytes_of("through")));
  ASSERT_TRUE(b->wait_received(SocketType::Reliable, 1));
  EXPECT_EQ(text_of(b->received(SocketType::Reliable).back().data), "through");
}

TEST_F(Sockets, AHigherPriorityGoesOutFirst) {
  auto a = joined();
  auto b = joined();
  auto low = a->room->create_reliable_socket(PeerId(b->peer_id), 1, -10, 0);
  auto high = a->room->create_reliable_socket(PeerId(b->peer_id), 2, 10, 0);
  // Both streams open, then both have far more queued than the transport sends at once.
  ASSERT_TRUE(low->send(bytes_of("open")));
  ASSERT_TRUE(high->send(bytes_of("open")));
  ASSERT_TRUE(b->wait_received(SocketType::Reliable, 2));
  const std::string chunk(1 << 20, 'p');
  {
    // The pool's thread waits while both queue, so a descheduled test thread cannot let the low
    // one's whole queue out before the high one has any.
    PoolThreadHold hold(*pool);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(low->send(bytes_of(chunk)));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(high->send(bytes_of(chunk)));
  }
  ASSERT_TRUE(b->wait_received(SocketType::Reliable, 18, std::chrono::seconds(30)));
  // The low-priority socket started first, yet once both have data queued the high one's go
  // out first: only what the low one had handed to the transport by then comes earlier.
  auto got = b->received(SocketType::Reliable);
  std::size_t low_before_high_done = 0, high_seen = 0;
  for (std::size_t i = 2; i < got.size() && high_seen < 8; ++i) {
    if (got[i].socket->address().port() == 2) {
      ++high_seen;
    } else {
      ++low_before_high_done;
    }
  }
  // Measured: 0-2 here (4 once on a fully loaded machine); with the priority not applied, 6-8
  // (2 once in twelve runs), as the two streams then share the path.
  EXPECT_LE(low_before_high_done, 5u);
}

TEST_F(Sockets, ASocketMayOutliveItsRoomAndPool) {
  auto a = joined();
  auto b = joined();
  auto reliable = a->room->create_reliable_socket(PeerId(b->peer_id), 1, 0, 0);
  auto unreliable = a->room->create_unreliable_socket(PeerId(b->peer_id), 2, 0, 0);
  ASSERT_TRUE(reliable->send(bytes_of("x")));  // its writer runs on the pool's thread
  ASSERT_TRUE(b->wait_received(SocketType::Reliable, 1));
  pool->shutdown();
  pool.reset();
  a->room.reset();
  for (Socket* s : {reliable.get(), unreliable.get()}) {
    auto r = s->send(bytes_of("y"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "socket closed");
  }
  reliable.reset();  // nothing of the pool's context may be left to release here
  unreliable.reset();
}

}  // namespace
}  // namespace ruvo_client_lib::testing
