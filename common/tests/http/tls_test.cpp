#include <curl/curl.h>
#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <ruvo_common/http/client.hpp>

#include "http/run_request.hpp"
#include "http/test_server.hpp"

namespace ruvo_common::http {
namespace {

using testing::LoopbackHttpServer;
using testing::Reply;
using testing::run;
using testing::SeenRequest;
using testing::TestPki;
using namespace std::chrono_literals;

Reply hello(const SeenRequest&) { return Reply{200, "secure hello"}; }

struct TlsCase {
  const char* name;
  std::string names;  // the server certificate's subject alternative names
  bool trust_test_ca;
  bool allow_invalid_certificates;
  bool allow_invalid_hostnames;
  std::optional<ErrorKind> failure;
};

TEST(HttpTls, CertificateAndHostNameChecks) {
  const TlsCase cases[] = {
      {"untrusted issuer", "IP:127.0.0.1", false, false, false, ErrorKind::Certificate},
      {"trusted issuer", "IP:127.0.0.1", true, false, false, std::nullopt},
      {"trusted issuer, other name", "DNS:other.example", true, false, false,
       ErrorKind::Certificate},
      {"other name, host names relaxed", "DNS:other.example", true, false, true, std::nullopt},
      {"untrusted, host names relaxed", "IP:127.0.0.1", false, false, true, ErrorKind::Certificate},
      {"untrusted, certificates relaxed", "DNS:other.example", false, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    TestPki pki(c.names);
    ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
    auto context = pki.server_context();
    LoopbackHttpServer server(hello, context.get());
    ClientConfig config;
    config.user_agent = "vesk-test/1.0";
    config.allow_invalid_certificates = c.allow_invalid_certificates;
    config.allow_invalid_hostnames = c.allow_invalid_hostnames;
    if (c.trust_test_ca) config.extra_trust_anchors_pem = pki.ca_pem;
    auto client = HttpClient::build(config);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    auto result = run(*client, Request{Method::Post, server.url("/rpc"), {}, "{}"});
    if (c.failure) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind(), *c.failure) << c.name << ": " << result.error().text();
      EXPECT_TRUE(server.requests().empty()) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
      EXPECT_EQ(result->body, "secure hello") << c.name;
    }
  }
}

// A bearer token sent over https must not follow a redirect onto plain http.
TEST(HttpTls, NoRedirectFromHttpsToHttp) {
  LoopbackHttpServer plain([](const SeenRequest&) { return Reply{200, "plain"}; });
  TestPki pki("IP:127.0.0.1");
  ASSERT_TRUE(pki.ok());
  auto context = pki.server_context();
  LoopbackHttpServer secure(
      [&](const SeenRequest& r) {
        if (r.target == "/down") return Reply{307, "", {{"Location", plain.url("/leak")}}};
        return Reply{307, "", {{"Location", "/final"}}};
      },
      context.get());
  ClientConfig config;
  config.user_agent = "vesk-test/1.0";
  config.extra_trust_anchors_pem = pki.ca_pem;
  auto client = HttpClient::build(config);
  ASSERT_TRUE(client.has_value());
  auto down =
      run(*client,
          Request{Method::Post, secure.url("/down"), {{"authorization", "Bearer secret"}}, "{}"});
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(plain.connections(), 0u);
  // Redirects within https are still followed (here into a loop, cut at ten hops).
  auto loop = run(*client, Request{Method::Get, secure.url("/start")});
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(secure.requests().size(), 1u + 11u);
}

TEST(HttpTls, BadTrustAnchorsFailTheBuild) {
  ClientConfig config;
  config.extra_trust_anchors_pem = "not a certificate";
  auto client = HttpClient::build(config);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind(), ErrorKind::Build);
}

// libcurl reads SSLKEYLOGFILE once, at its global initialization, so the variable is set
// before any client exists in this process. A plain libcurl handle shows that the variable
// does make libcurl write secrets here; the client's handshakes, with the origin and with
// an https proxy, must add none.
TEST(HttpTls, KeyLogFileNeverReceivesSecrets) {
  testing::TempDir dir;
  auto log_path = dir.path() / "keys.log";
  setenv("SSLKEYLOGFILE", log_path.c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("SSLKEYLOGFILE"); }
  } unset;

  TestPki pki("IP:127.0.0.1");
  ASSERT_TRUE(pki.ok());
  auto context = pki.server_context();
  LoopbackHttpServer server(hello, context.get());

  ClientConfig config;
  config.user_agent = "vesk-test/1.0";
  config.extra_trust_anchors_pem = pki.ca_pem;
  auto client = HttpClient::build(config);  // initializes libcurl with the variable set
  ASSERT_TRUE(client.has_value());
  auto result = run(*client, Request{Method::Get, server.url("/")});
  ASSERT_TRUE(result.has_value()) << result.error().text();

  ClientConfig via_proxy = config;
  via_proxy.proxy = server.url();  // the handshake with an https proxy is TLS too
  auto proxied = HttpClient::build(via_proxy);
  ASSERT_TRUE(proxied.has_value());
  (void)run(*proxied, Request{Method::Get, "http://127.0.0.1:1/"});
  EXPECT_GE(server.connections(), 2u);
  EXPECT_EQ(testing::read_file(log_path), "");

  // Control: libcurl on its own writes the secrets of the same kind of handshake.
  CURL* raw = curl_easy_init();
  ASSERT_NE(raw, nullptr);
  curl_easy_setopt(raw, CURLOPT_URL, server.url("/").c_str());
  curl_easy_setopt(raw, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(raw, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(
      raw, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
  curl_easy_perform(raw);
  curl_easy_cleanup(raw);
  if (testing::read_file(log_path).empty()) {
    GTEST_SKIP() << "libcurl was initialized before SSLKEYLOGFILE was set in this process";
  }
}

}  // namespace
}  // namespace ruvo_common::http
