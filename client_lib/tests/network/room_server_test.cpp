// Rooms against the loopback room server (vesk-test-server --mode room): statuses under
// scripted server behaviours, reconnects, and two clients that meet in one room.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_common/datagram/datagram.hpp>
#include <thread>

#include "room_server_fixture.hpp"
#include "test_support.hpp"

namespace ruvo_client_lib::testing {
namespace {

using downstream::RoomStatus;
using room::Room;
using vesk_testing::json;
namespace datagram = ruvo_common::datagram;

const Status kInitial{RoomStatus::Joining, "initial connect"};
const Status kJoined{RoomStatus::Joined, ""};

struct Client {
  Collector collector;
  std::shared_ptr<Room> room;
};

struct RoomServer : RoomServerFixture {
  void script(json behaviours) {
    auto r = server.command({{"cmd", "room_script"}, {"behaviours", behaviours}});
    ASSERT_EQ(r["ok"], true) << r.dump();
  }
  std::unique_ptr<Client> join(std::optional<std::string> gateway = std::nullopt,
                               std::optional<std::string> token = std::nullopt) {
    auto c = std::make_unique<Client>();
    c->room = Room::create(pool, std::move(gateway),
                           hello_for(token.value_or(direct_token(server.port()))),
                           std::make_shared<room::NoFilter>(), c->collector.downstream());
    return c;
  }
  // A client joined that knows its own peer id; nullptr, with a failure recorded, otherwise.
  std::unique_ptr<Client> joined() {
    auto c = join();
    if (!wait_status(*c, kJoined, 2) ||
        !eventually([&] { return c->room->own_peer_id().has_value(); })) {
      ADD_FAILURE() << "the client did not join";
      return nullptr;
    }
    return c;
  }
  // Waits until the client's statuses end with `status`.
  static bool wait_status(Client& c, Status status, std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return c.collector.wait(
        [&] {
          const auto& s = c.collector.statuses_locked();
          return s.size() >= count && s.back() == status;
        },
        timeout);
  }
};

TEST_F(RoomServer, StatusSequencesOfANewRoom) {
  struct Case {
    const char* what;
    json behaviours;
    std::vector<Status> statuses;  // empty reason: any text, not empty
  };
  const Case cases[] = {
      {"soft, soft, success",
       json::array({404, 404, "accept"}),
       {kInitial, {RoomStatus::Joining, "?"}, {RoomStatus::Joining, "?"}, kJoined}},
      {"rejected: a hard failure",
       json::array({{{"reject", "full"}}}),
       {kInitial, {RoomStatus::Closed, "open room was rejected: full"}}},
      {"stream finished after the hello, then success",
       json::array({"fin", "accept"}),
       {kInitial, {RoomStatus::Joining, "unexpected end of file"}, kJoined}},
      {"an answer that is not a response",
       json::array({"not_a_response", "accept"}),
       {kInitial, {RoomStatus::Joining, "?"}, kJoined}},
      {"three soft failures",
       json::array({404, 404, 404}),
       {kInitial,
        {RoomStatus::Joining, "?"},
        {RoomStatus::Joining, "?"},
        {RoomStatus::Closed, "?"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(c.behaviours);
    auto client = join();
    ASSERT_TRUE(client->collector.wait_statuses(c.statuses.size())) << c.what;
    auto got = client->collector.statuses();
    ASSERT_EQ(got.size(), c.statuses.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].status, c.statuses[i].status) << i;
      if (c.statuses[i].reason == "?") {
        EXPECT_FALSE(got[i].reason.empty()) << i;
      } else {
        EXPECT_EQ(got[i].reason, c.statuses[i].reason) << i;
      }
    }
    client->room->close();
    ASSERT_TRUE(eventually([&] { return client->room->is_closed(); }));
    (void)server.command({{"cmd", "room_script_clear"}});
  }
}

TEST_F(RoomServer, JoinsAndHandsOverTheJoinedEventInTheSameWriteAsOk) {
  script(json::array({"ok_with_events"}));
  auto client = join();
  ASSERT_TRUE(wait_status(*client, kJoined, 2));
  ASSERT_TRUE(client->collector.wait_event("\"Joined\""));
  ASSERT_TRUE(eventually([&] { return client->room->own_peer_id().has_value(); }));
  EXPECT_TRUE(client->room->server_address().has_value());
}

TEST_F(RoomServer, RejoinsAfterTheRoomStreamEndsAndGivesUpAtTheThirdHardFailure) {
  auto client = join();
  ASSERT_TRUE(wait_status(*client, kJoined, 2));
  ASSERT_EQ(server.command({{"cmd", "room_send"}, {"data", ""}, {"fin", true}})["ok"], true);
  ASSERT_TRUE(wait_status(*client, kJoined, 4));
  EXPECT_EQ(client->collector.statuses()[2], (Status{RoomStatus::Joining, "connection lost"}));

  // After a join, soft failures are retried; the third hard failure of a cycle ends the room.
  script(json::array({404, {{"reject", "a"}}, {{"reject", "b"}}, {{"reject", "c"}}}));
  ASSERT_EQ(server.command({{"cmd", "close"}, {"code", 7}, {"reason", "go"}})["ok"], true);
  ASSERT_TRUE(client->collector.wait(
      [&] { return client->collector.statuses_locked().back().status == RoomStatus::Closed; },
      std::chrono::seconds(20)));
  auto s = client->collector.statuses();
  ASSERT_EQ(s.size(), 9u);
  EXPECT_EQ(s[4], (Status{RoomStatus::Joining, "connection lost"}));
  EXPECT_EQ(s[5].status, RoomStatus::Joining);  // the 404
  EXPECT_EQ(s[6], (Status{RoomStatus::Joining, "open room was rejected: a"}));
  EXPECT_EQ(s[7], (Status{RoomStatus::Joining, "open room was rejected: b"}));
  EXPECT_EQ(s[8], (Status{RoomStatus::Closed, "open room was rejected: c"}));
}

TEST_F(RoomServer, BytesThatDoNotDecodeOnTheRoomStreamEndTheSessionAndTheRoomRejoins) {
  auto client = join();
  ASSERT_TRUE(wait_status(*client, kJoined, 2));
  ASSERT_EQ(server.command({{"cmd", "room_send"}, {"data", "c1"}})["ok"], true);
  ASSERT_TRUE(wait_status(*client, kJoined, 4));
  auto lost = client->collector.statuses()[2];
  EXPECT_EQ(lost.status, RoomStatus::Joining);
  EXPECT_FALSE(lost.reason.empty());
}

// A datagram reaches every member of a room: a bad one is dropped and counted, and the
// session it arrived on goes on.
TEST_F(RoomServer, MalformedDatagramsAreDroppedAndTheSessionStays) {
  auto client = join();
  ASSERT_TRUE(wait_status(*client, kJoined, 2));
  ASSERT_TRUE(eventually([&] { return client->room->own_peer_id().has_value(); }));
  const auto peer = client->room->own_peer_id();
  for (const char* data : {"00c1", "01009080c1", "", "0205"}) {
    ASSERT_EQ(server.command({{"cmd", "room_datagram"}, {"data", data}})["ok"], true) << data;
  }
  // A good one behind them arrives on the same session.
  ASSERT_EQ(server.command({{"cmd", "room_datagram"}, {"data", "0007919100"}})["ok"], true);
  ASSERT_TRUE(client->collector.wait([&] { return !client->collector.media_locked().empty(); }));
  EXPECT_EQ(client->collector.media()[0].peer_id, 7u);
  EXPECT_EQ(client->room->dropped_datagrams(), (room::DroppedDatagrams::Counts{4, 0}));
  EXPECT_EQ(client->collector.statuses().size(), 2u);
  EXPECT_EQ(client->room->own_peer_id(), peer);
}

// The room stream holds at most 1 MiB of one value: a "PeerJoined" of exactly that arrives; one
// over it is passed over and counted, the peer still reported without its user data, and the
// session goes on: the next event arrives and the room does not rejoin.
TEST_F(RoomServer, ARoomStreamValueOverOneMebibyteIsPassedOver) {
  // {"PeerJoined": {"peer_id": 9, "user_data": <bin32 of zeros>}}: 37 bytes around the data.
  auto peer_joined = [](std::size_t total) {
    const std::size_t data = total - 37;
    return "81aa" + hex_of("PeerJoined") + "82a7" + hex_of("peer_id") + "09a9" +
           hex_of("user_data") + fmt::format("c6{:08x}", data) + std::string(2 * data, '0');
  };
  constexpr std::size_t kBound = 1024 * 1024;
  auto client = join();
  ASSERT_TRUE(wait_status(*client, kJoined, 2));
  ASSERT_EQ(server.command({{"cmd", "room_send"}, {"data", peer_joined(kBound)}})["ok"], true);
  ASSERT_TRUE(client->collector.wait_event(R"({"PeerJoined":{"peer_id":9,"user_data":[0,0,)"));
  EXPECT_EQ(client->room->oversized_events().count(), 0u);

  ASSERT_EQ(server.command({{"cmd", "room_send"}, {"data", peer_joined(kBound + 1)}})["ok"], true);
  ASSERT_EQ(server.command(
                {{"cmd", "room_send"},
                 {"data", "81a8" + hex_of("PeerLeft") + "81a7" + hex_of("peer_id") + "09"}})["ok"],
            true);
  ASSERT_TRUE(client->collector.wait_event(R"({"PeerLeft":{"peer_id":9}})"));
  EXPECT_TRUE(client->collector.wait_event(R"({"PeerJoined":{"peer_id":9}})"));
  EXPECT_EQ(client->room->oversized_events().count(), 1u);
  EXPECT_EQ(client->collector.statuses().size(), 2u);
}

// The server's default reconnect token is a token the client can come back with: after a
// dropped connection the room rejoins with it, under its old peer id, and stays joined.
TEST_F(RoomServer, RejoinsWithTheServersReconnectToken) {
  auto client = join();
  ASSERT_TRUE(wait_status(*client, kJoined, 2));
  ASSERT_TRUE(eventually([&] { return client->room->own_peer_id().has_value(); }));
  const auto peer_id = client->room->own_peer_id()->value;
  auto issued = server.command({{"cmd", "room_reconnect_token"}});
  ASSERT_EQ(issued["ok"], true) << issued.dump();
  const std::string token = issued["token"];
  ASSERT_TRUE(client->collector.wait_event("NewReconnectToken"));
  ASSERT_TRUE(eventually([&] { return client->room->stored_hello().token == token; }));

  ASSERT_EQ(server.command({{"cmd", "close"}, {"code", 1}})["ok"], true);
  ASSERT_TRUE(wait_status(*client, kJoined, 4));
  EXPECT_EQ(client->collector.statuses()[2], (Status{RoomStatus::Joining, "connection lost"}));
  ASSERT_TRUE(eventually([&] {
    auto state = server.command({{"cmd", "room_record"}});
    return state.value("peer_id", json()) == json(peer_id);
  }));
  // Still joined: a call goes through on the new session.
  client->room->send_rpc(R"({"Ping": {"id": 7}})");
  ASSERT_TRUE(eventually([&] {
    return !server.command({{"cmd", "room_record"}})["calls"].empty();
  }));
  EXPECT_EQ(client->collector.statuses().size(), 4u);
}

TEST_F(RoomServer, DroppingTheLastHandleLeavesWithoutReconnecting) {
  auto client = join();
  ASSERT_TRUE(wait_status(*client, kJoined, 2));
  ASSERT_TRUE(server.wait_event("room_joined"));
  ASSERT_TRUE(server.wait_event("initial"));  // the attempt that joined
  client->room.reset();
  ASSERT_TRUE(server.wait_event("room_left"));
  // No new connection attempt follows.
  EXPECT_FALSE(server.wait_event("initial", std::chrono::milliseconds(1500)));
  EXPECT_EQ(client->collector.statuses().size(), 2u);  // no status once the room is gone
}

TEST_F(RoomServer, ShutdownClosesEveryConnectionWithBye) {
  auto client = join();
  ASSERT_TRUE(wait_status(*client, kJoined, 2));
  pool->shutdown();
  auto closed = server.wait_event("closed");
  ASSERT_TRUE(closed);
  EXPECT_NE((*closed)["error"].get<std::string>().find("bye"), std::string::npos) << closed->dump();
}

// Calls a room wrote just before its pool's shutdown arrive, one packet or many: the shutdown
// lets the room write them and closes the connection once the server has them. A listener on
// a pool of its own hears them relayed.
TEST_F(RoomServer, ShutdownDeliversTheCallsWrittenJustBefore) {
  auto listener_pool = connection_pool::ConnectionPool::create();
  ASSERT_TRUE(listener_pool);
  Client listener;
  listener.room = Room::create(*listener_pool, std::nullopt, hello_for(direct_token(server.port())),
                               std::make_shared<room::NoFilter>(), listener.collector.downstream());
  ASSERT_TRUE(wait_status(listener, kJoined, 2));
  ASSERT_TRUE(eventually([&] { return listener.room->own_peer_id().has_value(); }));
  const auto listener_id = listener.room->own_peer_id()->value;
  auto client = joined();
  ASSERT_TRUE(client);
  const std::size_t sizes[] = {100, 100'000, 1'000'000};
  for (std::size_t size : sizes) {
    const std::string head = std::to_string(size) + ":";
    client->room->send_rpc(
        fmt::format(R"({{"SendMessage": {{"peer_ids": [{}], "message": "{}{}"}}}})", listener_id,
                    head, std::string(size - head.size(), 'x')));
  }
  pool->shutdown();
  for (std::size_t size : sizes) {
    EXPECT_TRUE(listener.collector.wait_event(R"({"MessageReceived":{"message":")" +
                                              std::to_string(size) + ":"))
        << size;
  }
  (*listener_pool)->shutdown();
}

// A server that stops answering does not hold the shutdown up for the calls still on their way.
TEST_F(RoomServer, ShutdownDoesNotWaitForAServerThatStoppedAnswering) {
  auto client = joined();
  ASSERT_TRUE(client);
  server.pause();
  client->room->send_rpc(fmt::format(R"({{"SendMessage": {{"peer_ids": [], "message": "{}"}}}})",
                                     std::string(1'000'000, 'x')));
  const auto started = std::chrono::steady_clock::now();
  pool->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, connection_pool::kEndLimit / 2);
  server.resume();
}

// A room still open when its pool stops, joined or still waiting for the server's answer, ends
// as closed with the pool's error, whichever way the pool goes; commands after that change
// nothing.
TEST_F(RoomServer, ARoomOpenWhenItsPoolStopsEndsClosedWithThePoolsError) {
  enum class Stop { Shutdown, CloseThenShutdown, Release };
  struct Case {
    const char* what;
    bool joined;
    Stop stop;
  };
  const Case cases[] = {
      {"joined, shutdown", true, Stop::Shutdown},
      {"waiting for the answer, shutdown", false, Stop::Shutdown},
      {"joined, close just before shutdown", true, Stop::CloseThenShutdown},
      {"joined, pool released", true, Stop::Release},
      {"waiting for the answer, pool released", false, Stop::Release},
  };
  const std::string kPoolClosed = "connection pool is closed";
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = connection_pool::ConnectionPool::create();
    ASSERT_TRUE(made);
    pool = std::move(*made);
    if (!c.joined) script(json::array({"no_answer"}));
    // A token of its own, to tell this room's hello from the others.
    const std::string token = unsigned_token(R"({"uid":"u)" + std::to_string(++round) +
                                             R"(","cid":"c","rid":"r","adr":"127.0.0.1:)" +
                                             std::to_string(server.port()) + R"(","aud":"sfu"})");
    auto client = join(std::nullopt, token);
    if (c.joined) {
      ASSERT_TRUE(wait_status(*client, kJoined, 2));
    } else {
      ASSERT_TRUE(server.wait_event("room_hello", std::chrono::seconds(10), [&](const json& j) {
        return j.dump().find(token) != std::string::npos;
      }));
    }
    switch (c.stop) {
      case Stop::Shutdown:
        pool->shutdown();
        break;
      case Stop::CloseThenShutdown:
        client->room->close();
        pool->shutdown();
        break;
      case Stop::Release:
        pool.reset();
        break;
    }
    ASSERT_TRUE(client->collector.wait([&] {
      const auto& s = client->collector.statuses_locked();
      return !s.empty() && s.back().status == RoomStatus::Closed;
    }));
    auto statuses = client->collector.statuses();
    const std::string& reason = statuses.back().reason;
    if (c.stop == Stop::CloseThenShutdown) {
      // The close may be handled before the pool stops.
      EXPECT_TRUE(reason == kPoolClosed || reason == "room closed by user request") << reason;
    } else {
      EXPECT_EQ(reason, kPoolClosed);
    }
    EXPECT_TRUE(eventually([&] { return client->room->is_closed(); }));
    EXPECT_FALSE(client->room->server_address().has_value());
    client->room->send_rpc(R"({"SendMessage":{"peer_ids":[],"message":[1]}})");
    client->room->resend_user_data();
    client->room->close();
    const std::uint8_t media[] = {0x00, 0x00};
    EXPECT_TRUE(client->room->send_datagram(media));
    EXPECT_EQ(client->collector.statuses().size(), statuses.size());
    (void)server.command({{"cmd", "room_script_clear"}});
  }
}

// A test may let go of a client's collector while the pool's thread still holds the room and
// delivers to it: here the closing status of the pool's shutdown.
TEST_F(RoomServer, DeliveriesMayOutliveTheCollector) {
  std::shared_ptr<Room> room;
  {
    auto client = join();
    ASSERT_TRUE(wait_status(*client, kJoined, 2));
    room = client->room;
  }
  pool->shutdown();
  EXPECT_TRUE(room->is_closed());
}

TEST_F(RoomServer, BackoffPacesTheAttempts) {
  script(json::array({404, 404, "accept"}));
  auto client = join();
  ASSERT_TRUE(wait_status(*client, kJoined, 4));
  auto initials = server.command({{"cmd", "initials"}})["initials"];
  ASSERT_GE(initials.size(), 3u);
  const auto t = [&](std::size_t i) { return initials[i]["t_us"].get<std::int64_t>(); };
  // 0.1 s and 0.2 s, each at least 90 % of it (coarse: the failures take time too).
  EXPECT_GE(t(1) - t(0), 90'000);
  EXPECT_GE(t(2) - t(1), 180'000);
}

TEST_F(RoomServer, TwoClientsMeetTalkAndRejoin) {
  auto a = joined();
  ASSERT_TRUE(a);
  auto b = joined();
  ASSERT_TRUE(b);
  const auto a_id = a->room->own_peer_id()->value;
  const auto b_id = b->room->own_peer_id()->value;
  ASSERT_TRUE(a->collector.wait_event(R"("PeerJoined":{"peer_id":)" + std::to_string(b_id)));
  ASSERT_TRUE(b->collector.wait_event(R"("PeerJoined":{"peer_id":)" + std::to_string(a_id)));

  // A message from A reaches B.
  a->room->send_rpc(R"({"SendMessage": {"peer_ids": [)" + std::to_string(b_id) +
                    R"(], "message": {"hello": 1}}})");
  ASSERT_TRUE(
      b->collector.wait_event(R"({"MessageReceived":{"message":{"hello":1},"sender_peer_id":)" +
                              std::to_string(a_id) + "}}"));

  // A datagram from A (sender 0 is filled in by the server) reaches B with the channel of the
  // near position in its mask.
  auto send_voice = [&](std::uint32_t seq) {
    datagram::MediaHeader header{
        ruvo_common::api::PeerId(0),
        {ruvo_common::position::Position::from_f32(*ruvo_common::channel::Channel::from_number(1),
                                                   1.0f, 0.0f, 0.0f)}};
    datagram::audio::AudioContent audio;
    audio.sequence_number = seq;
    audio.payload = ruvo_common::Bytes::copy_from(std::string_view("opus"));
    std::vector<std::uint8_t> out{0x00};
    ASSERT_TRUE(datagram::Datagram::make_audio(header, audio).serialize(out));
    ASSERT_TRUE(a->room->send_datagram(out));
  };
  auto media_from_a = [&](Client& c) {
    return c.collector.wait(
        [&] {
          for (const auto& m : c.collector.media_locked()) {
            if (m.peer_id == a_id && m.channel_mask == 0b10) return true;
          }
          return false;
        },
        std::chrono::milliseconds(200));
  };
  bool delivered = false;
  for (std::uint32_t i = 0; i < 25 && !delivered; ++i) {  // datagrams may be lost; retry
    send_voice(i);
    delivered = media_from_a(*b);
  }
  EXPECT_TRUE(delivered);
  // A's own position on channel 1 is now stored for its next hello.
  EXPECT_EQ(a->room->stored_hello().positions.size(), 1u);

  // The server drops B's connection: B rejoins by itself and A sees it leave and come back.
  auto connections = server.command({{"cmd", "connections"}})["connections"];
  ASSERT_GE(connections.size(), 2u);
  ASSERT_EQ(
      server.command({{"cmd", "close"}, {"conn", connections.back()["conn"]}, {"code", 1}})["ok"],
      true);
  ASSERT_TRUE(wait_status(*b, kJoined, 4));
  ASSERT_TRUE(a->collector.wait_event(R"({"PeerLeft":{"peer_id":)" + std::to_string(b_id) + "}}"));
  ASSERT_TRUE(eventually([&] { return b->room->own_peer_id().has_value(); }));
  const auto b_new = b->room->own_peer_id()->value;
  ASSERT_TRUE(a->collector.wait_event(R"("PeerJoined":{"peer_id":)" + std::to_string(b_new)));
  const std::size_t before = b->collector.media().size();
  delivered = false;
  for (std::uint32_t i = 100; i < 125 && !delivered; ++i) {
    send_voice(i);
    delivered = b->collector.wait([&] { return b->collector.media_locked().size() > before; },
                                  std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(delivered);
}

// One peer's malformed datagrams reach every other member: a valid header, an empty audio map
// and a stray byte. The receiver drops and counts each, stays joined under the same peer id,
// and what is sent meanwhile arrives.
TEST_F(RoomServer, AFloodOfMalformedDatagramsFromAPeerCostsNoSession) {
  auto a = joined();
  ASSERT_TRUE(a);
  auto b = joined();
  ASSERT_TRUE(b);
  const auto a_id = a->room->own_peer_id()->value;
  const auto b_id = b->room->own_peer_id();
  ASSERT_TRUE(b->collector.wait_event(R"("PeerJoined":{"peer_id":)" + std::to_string(a_id)));

  const std::vector<std::uint8_t> stray{0x00, 0x01, 0x00, 0x90, 0x80, 0xC1};
  // A media datagram closing each batch: once it is in, so is the batch before it.
  const std::vector<std::uint8_t> marker{0x00, 0x00, 0x00, 0x91, 0x91, 0x00};
  for (int batch = 1; batch <= 10; ++batch) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(a->room->send_datagram(stray));
    if (batch == 5) {
      a->room->send_rpc(R"({"SendMessage": {"peer_ids": [)" + std::to_string(b_id->value) +
                        R"(], "message": "meanwhile"}})");
    }
    const std::size_t before = b->collector.media().size();
    ASSERT_TRUE(a->room->send_datagram(marker));
    ASSERT_TRUE(b->collector.wait([&] { return b->collector.media_locked().size() > before; }))
        << "batch " << batch;
    EXPECT_EQ(b->room->dropped_datagrams().invalid, 100u * batch);
  }
  EXPECT_TRUE(
      b->collector.wait_event(R"({"MessageReceived":{"message":"meanwhile","sender_peer_id":)" +
                              std::to_string(a_id) + "}}"));
  EXPECT_EQ(b->room->dropped_datagrams(), (room::DroppedDatagrams::Counts{1000, 0}));
  for (const auto& m : b->collector.media()) EXPECT_EQ(m.peer_id, a_id);
  EXPECT_EQ(b->collector.statuses().size(), 2u);
  EXPECT_EQ(b->room->own_peer_id(), b_id);
  EXPECT_EQ(a->room->dropped_datagrams(), (room::DroppedDatagrams::Counts{0, 0}));
}

TEST_F(RoomServer, GatewayRoadExchangesTheTokenFirst) {
  auto gw = server.command({{"cmd", "gateway_start"}});
  ASSERT_EQ(gw["ok"], true);
  const std::string url = "http://127.0.0.1:" + std::to_string(gw["http_port"].get<int>()) + "/rpc";
  const std::string server_token = direct_token(server.port());
  ASSERT_EQ(
      server.command({{"cmd", "gateway_script"},
                      {"answers", json::array({{{"body", R"({"result":{"token":")" + server_token +
                                                             R"("}})"}}})}})["ok"],
      true);
  const std::string app_token = unsigned_token(R"({"uid":"u","rid":"r","aud":"gateway"})");
  auto client = join(url, app_token);
  ASSERT_TRUE(wait_status(*client, kJoined, 2));
  EXPECT_EQ(client->room->stored_hello().token, server_token);
  auto requests = server.command({{"cmd", "gateway_requests"}})["requests"];
  ASSERT_EQ(requests.size(), 1u);

  // A gateway that hands back a similar token: soft failures, the third ends a new room.
  ASSERT_EQ(server.command(
                {{"cmd", "gateway_default"},
                 {"answer", {{"body", R"({"result":{"token":")" + app_token + R"("}})"}}}})["ok"],
            true);
  auto similar = join(url, app_token);
  ASSERT_TRUE(similar->collector.wait_statuses(4));
  EXPECT_EQ(similar->collector.statuses()[3],
            (Status{RoomStatus::Closed, "received similar token"}));
}

// The owner lets go of a pool from another thread right after a join, while the room's first
// attempt is being made on the pool's thread (each round a little later): the room ends as
// closed, and nothing of the released pool is read afterwards (the address sanitizer tree
// sees such a read).
TEST_F(RoomServer, PoolReleasedFromAnotherThreadRightAfterAJoinEndsTheRoom) {
  for (int round = 0; round < 100; ++round) {
    auto made = connection_pool::ConnectionPool::create();
    ASSERT_TRUE(made);
    Collector collector;
    auto room = Room::create(*made, std::nullopt, hello_for(direct_token(server.port())),
                             std::make_shared<room::NoFilter>(), collector.downstream());
    std::thread releaser([owned = std::move(*made), spins = round % 50]() mutable {
      for (int i = 0; i < spins; ++i) std::this_thread::yield();
      owned.reset();
    });
    releaser.join();
    ASSERT_TRUE(collector.wait([&] {
      const auto& s = collector.statuses_locked();
      return !s.empty() && s.back().status == RoomStatus::Closed;
    })) << "round "
        << round;
    EXPECT_TRUE(eventually([&] { return room->is_closed(); })) << "round " << round;
  }
}

}  // namespace
}  // namespace ruvo_client_lib::testing
