// The loopback server's scripted gateway endpoint, as the gateway client's tests use it:
// plain and TLS, scripted answers in order, every request recorded.
#include <gtest/gtest.h>

#include <ruvo_common/http/client.hpp>

#include "quic/quic_test_support.hpp"

namespace ruvo_common {
namespace {

using quic::testing::run;
using vesk_testing::json;

// The loopback server starts a gateway endpoint with a plain port, a TLS port and a certificate,
// then is given two scripted answers to hand out in order: a 500 with a JSON body, then a dropped
// connection.
TEST(GatewayEndpoint, ScriptedAnswersOverHttpAndHttps) {
  vesk_testing::TestServer server;
  ASSERT_TRUE(server.start()) << server.error();
  auto gw = server.command({{"cmd", "gateway_start"}});
  ASSERT_EQ(gw["ok"], true) << gw.dump();
  ASSERT_EQ(server.command({{"cmd", "gateway_script"},
                            {"answers", json::array({{{"status", 500}, {"body", "{\"error\":1}"}},
                                                     {{"close", true}}})}})["ok"],
            true);

  http::ClientConfig config;
  config.user_agent = "gateway-test/1";
  // The endpoint's certificate is added as a trust anchor so the HTTPS request to localhost can
  // complete.
  config.extra_trust_anchors_pem = gw["cert_pem"].get<std::string>();
  config.total_timeout = std::chrono::seconds(5);
  auto client = http::HttpClient::build(config);
  ASSERT_TRUE(client);
  asio::io_context io;
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";
  // Each result is checked at two levels: the outer one is empty on a timeout, the inner one holds
  // the HTTP outcome or the client's error.
  auto post = [&](std::string url) {
    return run(
        io, client->send({http::Method::Post,
                          std::move(url),
                          {{"content-type", "application/json"}, {"authorization", "Bearer t0k"}},
                          body}));
  };
  const std::string http_url =
      "http://127.0.0.1:" + std::to_string(gw["http_port"].get<int>()) + "/rpc";
  const std::string https_url =
      "https://localhost:" + std::to_string(gw["https_port"].get<int>()) + "/rpc";

  auto first = post(http_url);
  ASSERT_TRUE(first && *first) << (first ? first->error().text() : "timeout");
  // A 500 still reaches the caller as a response with its status and body, not as an error.
  EXPECT_EQ((*first)->status, 500);
  EXPECT_EQ((*first)->body, "{\"error\":1}");

  // The connection is dropped without an answer: the POST fails, sent once.
  auto dropped = post(http_url);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);

  auto secure = post(https_url);  // the queue is empty: the default answer
  ASSERT_TRUE(secure && *secure) << (secure ? secure->error().text() : "timeout");
  EXPECT_EQ((*secure)->status, 200);
  EXPECT_EQ((*secure)->body, R"({"jsonrpc":"2.0","id":1,"result":{"token":"gateway-token"}})");

  // All three POSTs are recorded, the dropped one included, and only the third, sent to the HTTPS
  // port, came over TLS.
  auto requests = server.command({{"cmd", "gateway_requests"}})["requests"];
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["target"], "/rpc");
    EXPECT_EQ(r["body"], body);
    EXPECT_EQ(r["tls"], i == 2);
    json headers = r["headers"];
    // Headers are recorded as name-value pairs; this looks for a pair matching both exactly.
    auto has = [&](std::string n, std::string v) {
      for (auto& h : headers) {
        if (h[0] == n && h[1] == v) return true;
      }
      return false;
    };
    EXPECT_TRUE(has("authorization", "Bearer t0k"));
    EXPECT_TRUE(has("content-type", "application/json"));
    // The user agent comes from the client config, not from the request's own header list.
    EXPECT_TRUE(has("user-agent", "gateway-test/1"));
  }
}

}  // namespace
}  // namespace ruvo_common
