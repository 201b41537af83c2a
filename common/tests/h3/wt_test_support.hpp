// Network tests of the WebTransport layers: a loopback server in "webtransport" mode and a
// QUIC client connection to it.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <ruvo_common/h3/request.hpp>
#include <string>

#include "quic/quic_test_support.hpp"

namespace ruvo_common::h3::test {

using quic::testing::pump_event;
using quic::testing::run;
using vesk_testing::json;

inline std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// "closed by peer: {reason} (code {code})", as the server reports an application close.
inline std::string peer_close_text(std::uint64_t code, std::string_view reason) {
  return fmt::format("closed by peer: {} (code {})", reason, code);
}

class WebTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start({"--mode", "webtransport"})) << server.error(); }

  // Applies a wt_config before the client connects.
  void configure(json cfg) {
    cfg["cmd"] = "wt_config";
    ASSERT_EQ(server.command(cfg)["ok"], true) << cfg.dump();
  }

  quic::Connection connect() {
    auto c = run(
        io, quic::testing::connect(server.port(), "localhost", quic::testing::trusting(server)));
    EXPECT_TRUE(c && *c) << (c && !*c ? c->error().text() : "timeout");
    return c && *c ? std::move(**c) : quic::Connection();
  }

  // The error text of the server's "closed" event for the newest connection.
  std::string server_close_text(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto ev = pump_event(io, server, "closed", timeout);
    return ev ? (*ev)["error"].get<std::string>() : "no close";
  }

  json command(json cmd, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    // Commands that wait on the client need the client's io_context running meanwhile.
    auto id = server.send(std::move(cmd));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
      auto r = server.wait_reply(id, std::chrono::milliseconds(0));
      if (r.value("error", "") != "timeout") return r;
    }
    return json{{"ok", false}, {"error", "timeout"}};
  }

  asio::io_context io;
  vesk_testing::TestServer server;
};

}  // namespace ruvo_common::h3::test
