/*
 * Tests ConnectManager against rooms on a per-test pool. They cover which token claims send it
 * straight to the room server and what it reads from and strips out of the hello's __internal
 * parameter. They also cover how failures found without the network are counted across runs, and
 * how, after three failed direct tries, it asks the gateway for a fresh token and starts over with
 * it.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <ruvo_client_lib/connect.hpp>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_common/token/token.hpp>

#include "test_support.hpp"

namespace ruvo_client_lib::connect {
namespace {

namespace room_api = ruvo_common::api::ruvo::room;
using testing::unsigned_token;

// Parses a case's claims and throws with the JSON and the parser's text, so a malformed row names
// itself instead of failing inside the check.
ruvo_common::token::Claims claims(const std::string& json) {
  auto c = ruvo_common::token::Claims::from_json(json);
  if (!c) throw std::runtime_error(json + ": " + c.error().text());
  return *c;
}

struct Manager : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<connection_pool::ConnectionPool> pool =
      connection_pool::ConnectionPool::create(io.get_executor());
  // Rooms made here get no gateway URL, a pass-through filter and no downstream.
  std::shared_ptr<room::Room> make_room(room_api::HelloRoom hello) {
    return room::Room::create(pool, std::nullopt, std::move(hello),
                              std::make_shared<room::NoFilter>(), std::nullopt);
  }
};

TEST_F(Manager, DirectRoadByClaims) {
  room_api::HelloRoom hello;
  hello.token = "t";
  ConnectManager m(make_room(hello), std::string("http://gateway"), room_api::UserData());
  struct Case {
    const char* claims;
    bool direct;
  };
  // Only rows with cid, an adr in host:port form and an aud that is or contains "sfu" go direct; a
  // missing cid, adr or aud, an adr with a space, or an aud naming only the gateway do not.
  const Case cases[] = {
      {R"({"uid":"u","rid":"r","cid":"c","adr":"h:1","aud":"sfu"})", true},
      {R"({"uid":"u","rid":"r","cid":"c","adr":"h:1","aud":["sfu","gateway"]})", true},
      {R"({"uid":"u","rid":"r","cid":"c","adr":"h:1"})", false},
      {R"({"uid":"u","rid":"r","cid":"c","adr":"h:1","aud":"gateway"})", false},
      {R"({"uid":"u","rid":"r","adr":"h:1","aud":"sfu"})", false},
      {R"({"uid":"u","rid":"r","cid":"c","aud":"sfu"})", false},
      {R"({"uid":"u","rid":"r","cid":"c","adr":"a b","aud":"sfu"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(m.should_contact_sfu(claims(c.claims)), c.direct) << c.claims;
}

TEST_F(Manager, OptionsAndTheCleanedUpHello) {
  room_api::HelloRoom hello;
  hello.token = "t";
  hello.parameters = {
      {"__internal",
       ruvo_common::json::Value(ruvo_common::json::Object{{"allow_invalid_certificates", true}})},
      {"x", 1}};
  auto room = make_room(hello);
  // The user data given to the manager is what the cleaned hello carries.
  ConnectManager m(
      room, std::nullopt,
      room_api::UserData::binary(ruvo_common::Bytes::copy_from(std::string_view("f"))));
  ASSERT_TRUE(m.options());
  EXPECT_TRUE(m.options()->allow_invalid_certificates);
  // Only the flags present in __internal are set; allow_invalid_hostnames stays false.
  EXPECT_FALSE(m.options()->allow_invalid_hostnames);
  auto cleaned = m.get_cleaned_up_hello();
  ASSERT_EQ(cleaned.parameters.size(), 1u);
  EXPECT_EQ(cleaned.parameters[0].first, "x");
  EXPECT_EQ(cleaned.user_data.if_binary()->as_string_view(), "f");
  // The stored hello keeps both.
  EXPECT_EQ(room->stored_hello().parameters.size(), 2u);

  // An __internal value that is not an object yields no options at all.
  hello.parameters = {{"__internal", "nonsense"}};
  ConnectManager none(make_room(hello), std::nullopt, room_api::UserData());
  EXPECT_FALSE(none.options());
}

// Each row fails with a fixed message before any connection is opened. A second run on the same
// manager raises attempts and hard failures to 2, so both counters persist between runs.
TEST_F(Manager, FailuresWithoutTheNetworkCountHard) {
  struct Case {
    std::string token;
    std::optional<std::string> gateway;
    std::string message;
  };
  const Case cases[] = {
      {"x.y", std::nullopt, "invalid initial token"},
      {unsigned_token(R"({"uid":"u","rid":"r"})"), std::nullopt, "token got rejected"},
      {unsigned_token(R"({"uid":"u","rid":"r","aud":"sfu","adr":"h:1"})"), std::string("http://g"),
       "token got rejected"},
  };
  for (const auto& c : cases) {
    room_api::HelloRoom hello;
    hello.token = c.token;
    ConnectManager m(make_room(hello), c.gateway, room_api::UserData());
    for (std::uint64_t i = 1; i <= 2; ++i) {
      auto r = testing::run(io, m.run());
      ASSERT_TRUE(r);
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().message, c.message);
      EXPECT_EQ(r->error().attempts, i);
      EXPECT_EQ(r->error().hard_failures, i);
    }
  }
}

// Drops the own user data, so the room's own task ends before it connects and leaves the
// connect attempts to the test's manager.
class Quiet : public room::RpcFilter {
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

// The server answers WebTransport sessions with 404, so direct tries fail softly. Its gateway is
// scripted to answer one request with a fresh direct token.
TEST_F(Manager, ThreeDirectTriesThenTheGatewayForAFreshToken) {
  vesk_testing::TestServer server;
  ASSERT_TRUE(server.start({"--mode", "webtransport"})) << server.error();
  ASSERT_EQ(server.command({{"cmd", "wt_config"}, {"reply", "404"}})["ok"], true);
  auto gw = server.command({{"cmd", "gateway_start"}});
  ASSERT_EQ(gw["ok"], true);
  const std::string url = "http://127.0.0.1:" + std::to_string(gw["http_port"].get<int>()) + "/rpc";
  const std::string fresh = testing::direct_token(server.port(), "fresh");
  ASSERT_EQ(server.command(
                {{"cmd", "gateway_script"},
                 {"answers", vesk_testing::json::array({{{"body", R"({"result":{"token":")" +
                                                                      fresh + R"("}})"}}})}})["ok"],
            true);

  room_api::HelloRoom hello;
  // The aud names both sfu and gateway, so the manager tries direct first and keeps the gateway as
  // a fallback.
  hello.token = testing::direct_token(server.port(), "r", R"(["sfu","gateway"])");
  hello.parameters = {{"__internal", ruvo_common::json::Value(ruvo_common::json::Object{
                                         {"allow_invalid_certificates", true},
                                         {"allow_invalid_hostnames", true}})}};
  auto room = room::Room::create(pool, url, hello, std::make_shared<Quiet>(), std::nullopt);
  ConnectManager m(room, url, room_api::UserData());
  // Three runs fail softly; each counts one more attempt and one more direct try, and none touches
  // the gateway.
  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto r = testing::run(io, m.run());
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().attempts, i);
    EXPECT_EQ(r->error().hard_failures, 0u) << r->error().message;
    EXPECT_EQ(m.direct_attempts(), i);
  }
  EXPECT_EQ(server.command({{"cmd", "gateway_requests"}})["requests"].size(), 0u);
  // The fourth run turns to the gateway once, stores the fresh token in the room's hello and tries
  // it directly, which again fails softly on the 404.
  auto fourth = testing::run(io, m.run());
  ASSERT_TRUE(fourth && !*fourth);
  EXPECT_EQ(fourth->error().hard_failures, 0u) << fourth->error().message;
  EXPECT_EQ(server.command({{"cmd", "gateway_requests"}})["requests"].size(), 1u);
  EXPECT_EQ(m.direct_attempts(), 1u);  // the fresh token was tried directly, counting from 1
  EXPECT_EQ(room->stored_hello().token, fresh);
  // Three connections came from the first token and one from the fresh one; the room's own task
  // made none.
  EXPECT_EQ(server.command({{"cmd", "connections"}})["connections"].size(), 4u);
}

}  // namespace
}  // namespace ruvo_client_lib::connect
