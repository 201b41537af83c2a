// Connect roads and statuses of rooms against the loopback server's WebTransport mode (which
// opens sessions but never answers a room hello).
#include <gtest/gtest.h>

#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_common/msgpack/value.hpp>

#include "test_support.hpp"

namespace ruvo_client_lib::testing {
namespace {

using connection_pool::ConnectionPool;
using downstream::RoomStatus;
using room::Room;
using vesk_testing::json;
namespace room_api = ruvo_common::api::ruvo::room;

// Builds a hello for room "r" that carries `token`. The "__internal" parameters ask the client to
// allow invalid certificates and host names; the last test checks that they are never sent to the
// server.
room_api::HelloRoom hello_with(std::string token) {
  room_api::HelloRoom hello;
  hello.token = std::move(token);
  hello.room_id = "r";
  hello.parameters = {{"__internal", ruvo_common::json::Value(ruvo_common::json::Object{
                                         {"allow_invalid_certificates", true},
                                         {"allow_invalid_hostnames", true}})}};
  return hello;
}

// Refuses only outgoing user data and passes every other payload through unchanged. A room using
// it fails on its own user data before connecting, which the fourth case expects as "filter
// rejected user data".
class RejectAll : public room::RpcFilter {
 public:
  std::optional<ruvo_common::Bytes> outgoing_user_data(ruvo_common::Bytes) override {
    return std::nullopt;
  }
  std::optional<ruvo_common::Bytes> incoming_user_data(ruvo_common::api::PeerId,
                                                       ruvo_common::Bytes d) override {
    return d;
  }
  std::optional<ruvo_common::Bytes> outgoing_message(ruvo_common::Bytes d) override { return d; }
  std::optional<ruvo_common::Bytes> incoming_message(ruvo_common::api::PeerId,
                                                     ruvo_common::Bytes d) override {
    return d;
  }
};

// Each test gets its own WebTransport-mode server and a fresh pool. The shared collector receives
// the downstream events of rooms made through join.
struct RoomConnect : ::testing::Test {
  vesk_testing::TestServer server;
  std::shared_ptr<ConnectionPool> pool;
  Collector collector;

  void SetUp() override {
    ASSERT_TRUE(server.start({"--mode", "webtransport"})) << server.error();
    auto made = ConnectionPool::create();
    ASSERT_TRUE(made);
    pool = *made;
  }
  // pool stays null when SetUp stopped at an assertion, hence the check before shutdown.
  void TearDown() override {
    if (pool) pool->shutdown();
  }
  // A null filter becomes NoFilter, and the gateway defaults to none.
  std::shared_ptr<Room> join(std::string token, std::shared_ptr<room::RpcFilter> filter = nullptr,
                             std::optional<std::string> gateway = std::nullopt) {
    if (!filter) filter = std::make_shared<room::NoFilter>();
    return Room::create(pool, std::move(gateway), hello_with(std::move(token)), std::move(filter),
                        collector.downstream());
  }
};

TEST_F(RoomConnect, HardFailuresEndANewRoomAtOnce) {
  struct Case {
    const char* what;
    std::string token;
    bool reject_user_data;
    std::string reason;
  };
  // Every case fails before any connection is made: a malformed token, no audience and no gateway,
  // an sfu token without cid, or a filter that refuses user data. Each expects exactly two
  // statuses.
  const Case cases[] = {
      {"not a token", "not a token", false, "invalid initial token"},
      {"no audience, no gateway",
       unsigned_token(R"({"uid":"u","rid":"r","cid":"c","adr":"127.0.0.1:1"})"), false,
       "token got rejected"},
      {"sfu token without cid",
       unsigned_token(R"({"uid":"u","rid":"r","adr":"127.0.0.1:1","aud":"sfu"})"), false,
       "token got rejected"},
      {"filter rejects own user data", direct_token(server.port()), true,
       "filter rejected user data"},
  };
  for (const auto& c : cases) {
    // A collector per case keeps the statuses of earlier rooms out of this one's.
    Collector local;
    auto filter = c.reject_user_data
                      ? std::shared_ptr<room::RpcFilter>(std::make_shared<RejectAll>())
                      : std::make_shared<room::NoFilter>();
    auto room = Room::create(pool, std::nullopt, hello_with(c.token), filter, local.downstream());
    ASSERT_TRUE(local.wait_statuses(2)) << c.what;
    EXPECT_EQ(local.statuses(), (std::vector<Status>{{RoomStatus::Joining, "initial connect"},
                                                     {RoomStatus::Closed, c.reason}}))
        << c.what;
    // The Closed status alone does not show that the room object has finished closing, so that is
    // awaited too.
    ASSERT_TRUE(eventually([&] { return room->is_closed(); }));
  }
  // None of them reached the server.
  EXPECT_EQ(server.command({{"cmd", "connections"}})["connections"].size(), 0u);
}

TEST_F(RoomConnect, ThreeSoftFailuresEndANewRoom) {
  // The server now answers each session request with 404, a soft failure that the room retries.
  ASSERT_EQ(server.command({{"cmd", "wt_config"}, {"reply", "404"}})["ok"], true);
  auto room = join(direct_token(server.port()));
  // Expected: initial connect, two retry statuses with the same nonempty reason, then Closed with
  // that reason. That is three attempts, so the server saw three connections.
  ASSERT_TRUE(collector.wait_statuses(4, std::chrono::seconds(20)));
  auto statuses = collector.statuses();
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], (Status{RoomStatus::Joining, "initial connect"}));
  EXPECT_EQ(statuses[1].status, RoomStatus::Joining);
  EXPECT_FALSE(statuses[1].reason.empty());
  EXPECT_EQ(statuses[2], statuses[1]);
  EXPECT_EQ(statuses[3], (Status{RoomStatus::Closed, statuses[1].reason}));
  EXPECT_EQ(server.command({{"cmd", "connections"}})["connections"].size(), 3u);
}

TEST_F(RoomConnect, CloseWhileTheHelloStallsEndsAtOnceAndClosesTheConnection) {
  auto room = join(direct_token(server.port(), "room-1"));
  // Waits for the room's bidirectional stream, the one that carries the hello.
  auto stream = server.wait_event("wt_client_stream", std::chrono::seconds(10),
                                  [](const json& j) { return j["kind"] == "bidi"; });
  ASSERT_TRUE(stream);
  // The room stream carries the WebTransport frame and then the hello.
  std::string data;
  // The server's record gives the stream's bytes as hex text. It is polled up to 100 times until
  // at least 8 hex digits (4 bytes) have arrived.
  for (int i = 0; i < 100 && data.size() < 8; ++i) {
    auto record = server.command({{"cmd", "record"}, {"conn", (*stream)["conn"]}});
    data = record["streams"][std::to_string((*stream)["stream"].get<std::int64_t>())]["data"]
               .get<std::string>();
  }
  std::vector<std::uint8_t> raw;
  // Two hex digits make one byte, and an odd trailing digit is skipped.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    raw.push_back(static_cast<std::uint8_t>(std::stoi(data.substr(i, 2), nullptr, 16)));
  }
  ASSERT_GE(raw.size(), 4u);
  // WEBTRANSPORT_STREAM (0x41 as a two-byte varint) and the session id.
  EXPECT_EQ(raw[0], 0x40);
  EXPECT_EQ(raw[1], 0x41);
  // The test takes the session id to fit in this single byte.
  EXPECT_EQ(raw[2], (*stream)["session"].get<std::uint8_t>());
  // The bytes from index 3 on decode as one msgpack value, whose "Room" entry is the hello.
  auto hello = ruvo_common::msgpack::decode_value(std::span(raw).subspan(3));
  ASSERT_TRUE(hello) << hello.error().text();
  const auto* body = hello->find("Room");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("room_id")->as_string(), std::optional<std::string_view>("r"));
  EXPECT_EQ(body->find("token")->as_string(),
            std::optional<std::string_view>(direct_token(server.port(), "room-1")));
  // "__internal" stays on this side.
  const auto* parameters = body->find("parameters");
  EXPECT_TRUE(parameters == nullptr || parameters->find("__internal") == nullptr);

  // Closing while the hello goes unanswered must end the room within 4 s, with the user-request
  // reason.
  room->close();
  ASSERT_TRUE(collector.wait_statuses(2, std::chrono::seconds(4)));
  EXPECT_EQ(collector.statuses()[1], (Status{RoomStatus::Closed, "room closed by user request"}));
  EXPECT_TRUE(eventually([&] { return room->is_closed(); }));
  // The abandoned attempt does not leave its connection open.
  auto closed = server.wait_event("closed", std::chrono::seconds(4));
  ASSERT_TRUE(closed);
  EXPECT_NE((*closed)["error"].get<std::string>().find("webtransport session was closed"),
            std::string::npos)
      << closed->dump();
}

}  // namespace
}  // namespace ruvo_client_lib::testing
