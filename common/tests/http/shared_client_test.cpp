#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <ruvo_common/http/shared_client.hpp>
#include <ruvo_common/log.hpp>

#include "http/run_request.hpp"
#include "http/test_server.hpp"

namespace ruvo_common::http {
namespace {

using testing::LoopbackHttpServer;
using testing::Reply;
using testing::run;
using testing::SeenRequest;
using namespace std::chrono_literals;

std::string agent_seen(const LoopbackHttpServer& server) {
  return server.requests().back().header("user-agent").value_or("");
}

// The only test in this binary that touches the process-wide client.
TEST(SharedHttpClient, CreatedOnceReplacedLaterAndOldCopiesStayUsable) {
  EXPECT_FALSE(http_client().has_value());

  LoopbackHttpServer server([](const SeenRequest&) { return Reply{200, "ok"}; });
  ASSERT_TRUE(initialize_http_client({}, "ruvo-client-lib/2.1.0").has_value());
  auto first = http_client();
  auto again = http_client();
  ASSERT_TRUE(first && again);
  EXPECT_TRUE(*first == *again);
  ASSERT_TRUE(run(*first, Request{Method::Get, server.url("/a")}).has_value());
  ASSERT_TRUE(run(*again, Request{Method::Get, server.url("/b")}).has_value());
  EXPECT_EQ(agent_seen(server), "ruvo-client-lib/2.1.0");
  EXPECT_EQ(server.connections(), 1u);  // copies share connections

  // A later call replaces the stored client; copies of the old one keep working.
  ASSERT_TRUE(initialize_http_client({}, "other-agent/1").has_value());
  auto second = http_client();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second == *first);
  ASSERT_TRUE(run(*second, Request{Method::Get, server.url("/c")}).has_value());
  EXPECT_EQ(agent_seen(server), "other-agent/1");
  ASSERT_TRUE(run(*first, Request{Method::Get, server.url("/d")}).has_value());
  EXPECT_EQ(agent_seen(server), "ruvo-client-lib/2.1.0");

  // A failed build stores nothing.
  auto failed = initialize_http_client({}, "bad\nagent");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(*http_client() == *second);
}

TEST(SharedHttpClient, InvalidProxySettingIsLoggedOnceAndDropped) {
  log::CaptureSink capture;
  LoopbackHttpServer server([](const SeenRequest&) { return Reply{200, "direct"}; });
  auto config = client_config(HttpClientOptions{.proxy = "ftp://user:hunter2@proxy.example"},
                              "ua/1", [](std::string_view) { return std::nullopt; });
  EXPECT_FALSE(config.proxy.has_value());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "ruvo_common::http");
  EXPECT_EQ(records[0].message,
            "ignoring invalid value for http_client.proxy (ftp://***@proxy.example); "
            "InvalidProxy(\"invalid proxy url; unsupported proxy scheme `ftp`\")");

  auto client = HttpClient::build(config);
  ASSERT_TRUE(client.has_value());
  auto result = run(*client, Request{Method::Get, server.url()});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->body, "direct");
}

TEST(SharedHttpClient, SwitchesAbsentMeanFullChecks) {
  auto config = client_config({}, "ua/1", [](std::string_view) { return std::nullopt; });
  EXPECT_FALSE(config.allow_invalid_certificates);
  EXPECT_FALSE(config.allow_invalid_hostnames);
  EXPECT_TRUE(config.extra_trust_anchors_pem.empty());
  EXPECT_FALSE(config.proxy.has_value());
}

}  // namespace
}  // namespace ruvo_common::http
