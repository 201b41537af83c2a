/*
 * Tests the gateway token exchange. parse_response is checked against a table of JSON bodies. The
 * other tests run real exchanges against a local test server whose gateway answers are scripted.
 * They check the exact request sent and that tokens and URL passwords never reach the log. They
 * also check that each exchange sends its request once, how each answer maps to a token or an
 * error kind, and which inputs are refused before sending.
 */
#include <gtest/gtest.h>

#include <ruvo_client_lib/gateway.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/log.hpp>

#include "test_support.hpp"

namespace ruvo_client_lib::gateway {
namespace {

using testing::run;
using vesk_testing::json;

// A token comes only from a string result.token when no error member is present, not even a null
// one. An error object whose message is a string is Rejected, with that message as its text. Every
// other shape, including a body that is not an object, is InvalidResponse.
TEST(GatewayResponse, Table) {
  struct Case {
    const char* body;
    std::optional<std::string> token;
    std::optional<GatewayErrorKind> error;
    std::string text;
  };
  const Case cases[] = {
      {R"({"result":{"token":"abc"}})", "abc", std::nullopt, ""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no such room"}})", std::nullopt,
       GatewayErrorKind::Rejected, "no such room"},
      {R"({"error":null,"result":{"token":"abc"}})", std::nullopt,
       GatewayErrorKind::InvalidResponse, "response is not valid"},
      {R"({"result":{"token":5}})", std::nullopt, GatewayErrorKind::InvalidResponse,
       "response is not valid"},
      {R"({"result":{"token":{}}})", std::nullopt, GatewayErrorKind::InvalidResponse,
       "response is not valid"},
      {R"({"result":{"token":[]}})", std::nullopt, GatewayErrorKind::InvalidResponse,
       "response is not valid"},
      {R"({"result":"abc"})", std::nullopt, GatewayErrorKind::InvalidResponse,
       "response is not valid"},
      {R"({"error":{"message":5}})", std::nullopt, GatewayErrorKind::InvalidResponse,
       "response is not valid"},
      {R"({})", std::nullopt, GatewayErrorKind::InvalidResponse, "response is not valid"},
      {R"("abc")", std::nullopt, GatewayErrorKind::InvalidResponse, "response is not valid"},
      {R"({"other":1})", std::nullopt, GatewayErrorKind::InvalidResponse, "response is not valid"},
  };
  for (const auto& c : cases) {
    auto value = ruvo_common::json::parse(c.body);
    ASSERT_TRUE(value) << c.body;
    auto token = parse_response(std::move(*value));
    if (c.token) {
      ASSERT_TRUE(token) << c.body;
      EXPECT_EQ(*token, *c.token);
    } else {
      ASSERT_FALSE(token) << c.body;
      EXPECT_EQ(token.error().kind(), *c.error) << c.body;
      EXPECT_EQ(token.error().text(), c.text) << c.body;
    }
  }
}

// Each test gets a fresh server in WebTransport mode with its gateway started, and url points at
// the gateway's /rpc path on its HTTP port.
struct GatewayExchange : ::testing::Test {
  vesk_testing::TestServer server;
  asio::io_context io;
  std::string url;

  void SetUp() override {
    ASSERT_TRUE(server.start({"--mode", "webtransport"})) << server.error();
    auto gw = server.command({{"cmd", "gateway_start"}});
    ASSERT_EQ(gw["ok"], true) << gw.dump();
    url = "http://127.0.0.1:" + std::to_string(gw["http_port"].get<int>()) + "/rpc";
  }
  // run() returns once the result's handler ran, while the HTTP thread may still be inside
  // its post into `io` (it holds work on `io` until the post returns). Running until the work
  // is gone keeps `io` alive past that post.
  void TearDown() override {
    io.restart();
    io.run_for(std::chrono::seconds(5));
  }
  // Runs one request_token on io. If run gives no result, the failure is recorded and an
  // InvalidResponse error is returned, so callers still get a value to check.
  [[nodiscard]] std::expected<std::string, GatewayError> exchange(std::string token,
                                                                  std::string at = {}) {
    auto result = run(io, Gateway(at.empty() ? url : at).request_token(std::move(token)));
    EXPECT_TRUE(result);
    return result ? std::move(*result) : std::unexpected(GatewayError::invalid_response());
  }
  // Queues the gateway's answers for its next requests, one answer per request.
  void script(json answers) {
    ASSERT_EQ(server.command({{"cmd", "gateway_script"}, {"answers", answers}})["ok"], true);
  }
};

TEST_F(GatewayExchange, TheExactRequestAndNoTokenInTheLog) {
  ruvo_common::log::CaptureSink logs;
  const std::string token = "secret-token-1234";
  script(json::array(
      {{{"body", R"({"jsonrpc":"2.0","id":1,"result":{"token":"server-token-5678"}})"}}}));
  auto got = exchange(token);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "server-token-5678");
  auto requests = server.command({{"cmd", "gateway_requests"}})["requests"];
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["target"], "/rpc");
  EXPECT_EQ(r["body"], std::string(kRequestBody));
  // Pins the request body's length, so a change in its length shows up here.
  EXPECT_EQ(std::string(kRequestBody).size(), 72u);
  std::map<std::string, std::string> headers;
  for (const auto& h : r["headers"]) headers[h[0].get<std::string>()] = h[1].get<std::string>();
  EXPECT_EQ(headers["content-type"], "application/json");
  // The token travels as a Bearer value in the authorization header.
  EXPECT_EQ(headers["authorization"], "Bearer " + token);
  EXPECT_EQ(headers["user-agent"], "ruvo-client-lib/2.1.0");
  // Neither token may appear in any log record, while the request line with the URL and the
  // receipt line each appear exactly once.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("secret-token"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("server-token"), std::string::npos) << record.message;
  }
  EXPECT_EQ(logs.count("ruvo_client_lib::gateway", "requesting token from gateway at " + url), 1u);
  EXPECT_EQ(logs.count("ruvo_client_lib::gateway", "received token from gateway"), 1u);
}

// A gateway URL may name a user and password: the request goes out, the password stays out of
// the log.
TEST_F(GatewayExchange, CredentialsInTheUrlStayOutOfTheLog) {
  ruvo_common::log::CaptureSink logs;
  const std::string with_credentials = "http://user:pw-secret@" + url.substr(7);
  auto got = exchange("t", with_credentials);
  ASSERT_TRUE(got) << got.error().text();
  // The whole user:password part is logged as ***.
  EXPECT_EQ(logs.count("ruvo_client_lib::gateway",
                       "requesting token from gateway at http://***@" + url.substr(7)),
            1u);
  for (const auto& record : logs.records())
    EXPECT_EQ(record.message.find("pw-secret"), std::string::npos) << record.message;
}

// A gateway that reads the request and closes without answering gets it once per exchange,
// also after an earlier exchange left a connection that could be reused.
TEST_F(GatewayExchange, AnExchangeSendsItsRequestOnce) {
  ASSERT_TRUE(exchange("t"));
  // From here on, the gateway closes each connection without answering.
  ASSERT_EQ(server.command({{"cmd", "gateway_default"}, {"answer", {{"close", true}}}})["ok"],
            true);
  for (std::size_t i = 0; i < 3; ++i) {
    auto got = run(io, Gateway(url).request_token("t"));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().kind(), GatewayErrorKind::Connection) << got->error().text();
    // Counting the first, successful exchange, the requests go 2, 3, 4: one per failing exchange,
    // with no resend.
    EXPECT_EQ(server.command({{"cmd", "gateway_requests"}})["requests"].size(), 2 + i);
  }
}

TEST_F(GatewayExchange, AnswersTable) {
  struct Case {
    json answer;
    std::optional<std::string> token;
    GatewayErrorKind kind;
    std::string text_start;
  };
  // A 500 status with a valid body still gives the token. Empty and non-JSON bodies are Json
  // errors, and only the fixed start of their text is compared.
  const Case cases[] = {
      {{{"status", 500}, {"body", R"({"result":{"token":"t5"}})"}}, "t5", {}, ""},
      {{{"body", R"({"error":{"code":1,"message":"room is full"}})"}},
       std::nullopt,
       GatewayErrorKind::Rejected,
       "room is full"},
      {{{"body", ""}}, std::nullopt, GatewayErrorKind::Json, "gateway returned invalid json; "},
      {{{"body", "<html>"}},
       std::nullopt,
       GatewayErrorKind::Json,
       "gateway returned invalid json; "},
      {{{"body", R"({"result":{}})"}},
       std::nullopt,
       GatewayErrorKind::InvalidResponse,
       "response is not valid"},
      {{{"close", true}}, std::nullopt, GatewayErrorKind::Connection, ""},
  };
  for (const auto& c : cases) {
    // A dropped connection may be retried once by the HTTP client on a fresh one.
    script(c.answer.contains("close") ? json::array({c.answer, c.answer})
                                      : json::array({c.answer}));
    auto got = exchange("t");
    if (c.token) {
      ASSERT_TRUE(got) << c.answer.dump() << ": " << got.error().text();
      EXPECT_EQ(*got, *c.token);
      continue;
    }
    ASSERT_FALSE(got) << c.answer.dump();
    EXPECT_EQ(got.error().kind(), c.kind) << c.answer.dump();
    EXPECT_EQ(got.error().text().substr(0, c.text_start.size()), c.text_start)
        << got.error().text();
    // Every failure kind in this table except Connection counts as hard.
    EXPECT_EQ(got.error().is_hard(), c.kind != GatewayErrorKind::Connection);
  }
}

TEST_F(GatewayExchange, RefusedBeforeSending) {
  // A line break in the token is refused before any request is made, since it cannot go into a
  // header.
  auto control = exchange("line\nbreak");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().kind(), GatewayErrorKind::InvalidAuthorizationValue);
  EXPECT_EQ(control.error().text(), "authorization contains invalid characters");
  // An ftp URL fails as a Connection error, not as a kind of its own.
  auto scheme = exchange("t", "ftp://127.0.0.1/rpc");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().kind(), GatewayErrorKind::Connection);
  // Neither refused exchange reached the gateway.
  EXPECT_EQ(server.command({{"cmd", "gateway_requests"}})["requests"].size(), 0u);
}

}  // namespace
}  // namespace ruvo_client_lib::gateway
