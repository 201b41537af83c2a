// What the network tests against the loopback room server (vesk-test-server --mode room)
// share: a server and a connection pool per test, and the hello of a client that trusts the
// server's self-signed certificate.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <string>
#include <utility>

#include "test_support.hpp"

namespace ruvo_client_lib::testing {

inline ruvo_common::api::ruvo::room::HelloRoom hello_for(std::string token,
                                                         std::string room_id = "r") {
  ruvo_common::api::ruvo::room::HelloRoom hello;
  hello.token = std::move(token);
  hello.room_id = std::move(room_id);
  hello.parameters = {{"__internal", ruvo_common::json::Value(ruvo_common::json::Object{
                                         {"allow_invalid_certificates", true},
                                         {"allow_invalid_hostnames", true}})}};
  return hello;
}

struct RoomServerFixture : ::testing::Test {
  vesk_testing::TestServer server;
  std::shared_ptr<connection_pool::ConnectionPool> pool;

  void SetUp() override {
    ASSERT_TRUE(server.start({"--mode", "room", "--allow-unsigned"})) << server.error();
    auto made = connection_pool::ConnectionPool::create();
    ASSERT_TRUE(made);
    pool = *made;
  }
  void TearDown() override {
    if (pool) pool->shutdown();
  }
};

}  // namespace ruvo_client_lib::testing
