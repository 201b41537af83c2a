/*
 * Exercises HttpClient against LoopbackHttpServer instances that record each request and answer
 * with a scripted Reply. Most tests go through the blocking run() helper; others spawn send() or
 * call async_send() on their own io_context to watch concurrency, cancellation and handler
 * lifetime. Results are checked by status, body, error kind and error text, and the server's
 * request and connection counts show what reached the wire. ProxyEnvironment saves, clears and
 * restores the proxy environment variables, so each proxy test starts from a known environment.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <ruvo_common/http/client.hpp>
#include <ruvo_common/http/shared_client.hpp>

#include "http/run_request.hpp"
#include "http/test_server.hpp"

namespace ruvo_common::http {
namespace {

using testing::LoopbackHttpServer;
using testing::Reply;
using testing::run;
using testing::SeenRequest;
using namespace std::chrono_literals;

// Only the user agent is set; the first test expects it verbatim in the user-agent header, and
// every other field keeps its default.
ClientConfig test_config() {
  ClientConfig config;
  config.user_agent = "vesk-test/1.0";
  return config;
}

// A failed build throws with the error text, so a bad config stops the test at once instead of
// being carried on as an error value.
HttpClient make_client(ClientConfig config = test_config()) {
  auto client = HttpClient::build(std::move(config));
  if (!client) throw std::runtime_error(client.error().text());
  return *client;
}

Reply ok(std::string body = "ok") { return Reply{200, std::move(body)}; }

// The server answers 500 on purpose: a non-2xx status still comes back as a value with its body,
// not as an error.
TEST(HttpClient, PostsJsonWithHeadersAndReturnsStatusAndBody) {
  LoopbackHttpServer server([](const SeenRequest&) {
    return Reply{500, R"({"result":{"token":"t2"}})"};
  });
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";
  auto result =
      run(make_client(),
          Request{Method::Post,
                  server.url("/rpc?x=1"),
                  {{"content-type", "application/json"}, {"authorization", "Bearer abc.def"}},
                  body});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->status, 500);
  EXPECT_EQ(result->body, R"({"result":{"token":"t2"}})");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/rpc?x=1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer abc.def");
  EXPECT_EQ(seen[0].header("user-agent"), "vesk-test/1.0");
  // Host must equal the server's authority, and no expect header may be added even though the
  // request carries a body.
  EXPECT_EQ(seen[0].header("host"), server.authority());
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, body);
}

// The copy compares equal to the original, and connections() == 1 after two requests shows that
// both used the same connection.
TEST(HttpClient, CopiesShareOneConnection) {
  LoopbackHttpServer server([](const SeenRequest& r) { return ok(r.target); });
  auto client = make_client();
  auto copy = client;
  EXPECT_TRUE(copy == client);
  auto first = run(client, Request{Method::Get, server.url("/one")});
  auto second = run(copy, Request{Method::Get, server.url("/two")});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "/one");
  EXPECT_EQ(second->body, "/two");
  EXPECT_EQ(server.requests()[1].method, "GET");
  EXPECT_EQ(server.connections(), 1u);
}

// Each case must fail before any connection is made: bad or missing schemes, spaces, CR/LF or NUL
// in the URL or header values, and header names that are empty or contain a space.
TEST(HttpClient, RefusesUnsafeRequestsWithoutSendingThem) {
  LoopbackHttpServer server([](const SeenRequest&) { return ok(); });
  const std::string at = server.authority();
  struct Case {
    std::string url;
    std::vector<Header> headers;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"ftp://" + at + "/", {}, ErrorKind::UnsupportedScheme},
      {"FILE:///etc/passwd", {}, ErrorKind::UnsupportedScheme},
      {"gopher://" + at + "/", {}, ErrorKind::UnsupportedScheme},
      {"dict://" + at + "/", {}, ErrorKind::UnsupportedScheme},
      {"telnet://" + at, {}, ErrorKind::UnsupportedScheme},
      {at + "/no-scheme", {}, ErrorKind::InvalidUrl},
      {"", {}, ErrorKind::InvalidUrl},
      {"http://" + at + "/a b", {}, ErrorKind::InvalidUrl},
      {"http://" + at + "/\r\nX-Injected: 1", {}, ErrorKind::InvalidUrl},
      {"http://" + at + "/",
       {{"authorization", "Bearer a\r\nX-Injected: 1"}},
       ErrorKind::InvalidHeader},
      {"http://" + at + "/", {{"x-nul", std::string("a\0b", 3)}}, ErrorKind::InvalidHeader},
      {"http://" + at + "/", {{"bad name", "v"}}, ErrorKind::InvalidHeader},
      {"http://" + at + "/", {{"", "v"}}, ErrorKind::InvalidHeader},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    auto result = run(client, Request{Method::Post, c.url, c.headers, "{}"});
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_EQ(result.error().kind(), c.kind) << c.url << ": " << result.error().text();
  }
  // Zero connections after every case proves that none of the refused requests was even partly
  // sent.
  EXPECT_EQ(server.connections(), 0u);
  auto scheme = run(client, Request{Method::Get, "ftp://" + at + "/"});
  EXPECT_EQ(scheme.error().text(), "unsupported url scheme `ftp`; only http and https are allowed");
}

// A 307 from /a leads to /b, while the redirects to ftp and file locations must be refused rather
// than followed.
TEST(HttpClient, FollowsRedirectsOnlyToHttp) {
  LoopbackHttpServer server([](const SeenRequest& r) {
    if (r.target == "/a") return Reply{307, "", {{"Location", "/b"}}};
    if (r.target == "/to-ftp") return Reply{302, "", {{"Location", "ftp://127.0.0.1/"}}};
    if (r.target == "/to-file") return Reply{302, "", {{"Location", "file:///etc/passwd"}}};
    return ok("at " + r.target);
  });
  auto client = make_client();
  auto followed = run(client, Request{Method::Post, server.url("/a"), {}, "payload"});
  ASSERT_TRUE(followed.has_value()) << followed.error().text();
  EXPECT_EQ(followed->body, "at /b");
  EXPECT_EQ(server.requests().back().body, "payload");  // 307 keeps method and body

  for (auto target : {"/to-ftp", "/to-file"}) {
    auto refused = run(client, Request{Method::Get, server.url(target)});
    ASSERT_FALSE(refused.has_value()) << target;
    EXPECT_TRUE(refused.error().text().starts_with("request failed; ")) << refused.error().text();
  }
  // Four requests in all: /a, /b, /to-ftp and /to-file. The refused redirect locations were never
  // fetched.
  EXPECT_EQ(server.requests().size(), 4u);
}

// With hold set, the server never answers, so only the 300 ms total timeout can end the request;
// the error must also keep an underlying cause.
TEST(HttpClient, TimesOutWhenTheAnswerNeverComes) {
  LoopbackHttpServer server([](const SeenRequest&) { return Reply{.hold = true}; });
  auto config = test_config();
  config.total_timeout = 300ms;
  auto result = run(make_client(config), Request{Method::Get, server.url("/slow")});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Timeout) << result.error().text();
  EXPECT_TRUE(result.error().text().starts_with("request timed out; ")) << result.error().text();
  ASSERT_NE(result.error().cause(), nullptr);
}

// A listener whose accept queue is full: further handshakes stay unanswered, so only the
// connect timeout can end the attempt (the total timeout lies beyond run()'s guard).
TEST(HttpClient, ConnectTimeoutEndsAnUnansweredHandshake) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  // A backlog of 0 plus the filler connection leaves no room in the queue for the client's
  // handshake.
  acceptor.listen(0);
  asio::ip::tcp::socket filler(io);
  filler.connect(acceptor.local_endpoint());
  auto config = test_config();
  config.connect_timeout = 200ms;
  // The total timeout is set far beyond run()'s guard, so a Timeout result here can only come from
  // the 200 ms connect timeout.
  config.total_timeout = 600s;
  auto result =
      run(make_client(config),
          Request{Method::Get, "http://" + filler.remote_endpoint().address().to_string() + ":" +
                                   std::to_string(acceptor.local_endpoint().port()) + "/"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Timeout) << result.error().text();
}

// Sixteen requests are in flight at once, each body carrying its index; the server echoes it back,
// so a mixed-up answer shows up at its index.
TEST(HttpClient, ConcurrentRequestsEachGetTheirOwnAnswer) {
  LoopbackHttpServer server([](const SeenRequest& r) { return ok("answer to " + r.body); });
  auto client = make_client();
  asio::io_context io;
  constexpr int kCount = 16;
  std::vector<std::optional<Result>> results(kCount);
  for (int i = 0; i < kCount; ++i) {
    // i is captured by value so that each handler writes its own slot, while results is shared by
    // reference.
    asio::co_spawn(io, client.send(Request{Method::Post, server.url(), {}, std::to_string(i)}),
                   [&, i](std::exception_ptr, Result r) { results[i] = std::move(r); });
  }
  io.run_for(60s);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    ASSERT_TRUE(results[i]->has_value()) << i << ": " << (*results[i]).error().text();
    EXPECT_EQ((*results[i])->body, "answer to " + std::to_string(i));
  }
}

// The acceptor is bound and then destroyed at the end of the block, leaving a loopback port that
// nobody listens on.
TEST(HttpClient, ConnectionRefusedIsAConnectError) {
  std::uint16_t port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  auto result =
      run(make_client(), Request{Method::Get, "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Connect) << result.error().text();
}

// With a 1024-byte limit, exactly 1024 bytes fit and 1025 do not. The chunked cases show that the
// limit holds whether or not the length is announced up front.
TEST(HttpClient, ResponseBodyIsBounded) {
  struct Case {
    std::size_t size;
    bool chunked;
    bool fits;
  };
  const Case cases[] = {
      {1024, false, true}, {1024, true, true}, {1025, false, false}, {5000, true, false}};
  auto config = test_config();
  config.max_response_body = 1024;
  auto client = make_client(config);
  for (const auto& c : cases) {
    // A fresh server is made for each case, while the same client serves all four.
    LoopbackHttpServer server([&](const SeenRequest&) {
      return Reply{200, std::string(c.size, 'x'), {}, c.chunked};
    });
    auto result = run(client, Request{Method::Get, server.url()});
    if (c.fits) {
      ASSERT_TRUE(result.has_value()) << c.size << ": " << result.error().text();
      EXPECT_EQ(result->body.size(), c.size);
    } else {
      ASSERT_FALSE(result.has_value()) << c.size << (c.chunked ? " chunked" : "");
      EXPECT_EQ(result.error().kind(), ErrorKind::BodyTooLarge);
      EXPECT_EQ(result.error().text(), "response body exceeds 1024 bytes");
    }
  }
}

// While the server holds its answer, timers on the caller's loop keep firing; the server
// answers only after they fired, so a client that blocked the loop would time out instead.
TEST(HttpClient, CallerLoopKeepsRunningDuringARequest) {
  // Every answer is held until release_held() is called at the end of the timer coroutine.
  LoopbackHttpServer server([](const SeenRequest&) { return Reply{200, "late", {}, false, true}; });
  auto config = test_config();
  config.total_timeout = 20s;
  auto client = make_client(config);
  asio::io_context io;
  std::optional<Result> result;
  int ticks_before_answer = -1;
  int ticks = 0;
  asio::co_spawn(io, client.send(Request{Method::Get, server.url("/held")}),
                 [&](std::exception_ptr, Result r) {
                   ticks_before_answer = ticks;
                   result = std::move(r);
                 });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Polls every 1 ms until the server has seen the request, so the ticks that follow all
        // happen while the request is in flight.
        while (!server.wait_for_requests(1, 0ms)) {
          timer.expires_after(1ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        // Five 2 ms ticks, then the release; a ticks_before_answer of 5 shows that the completion
        // ran after all of them.
        for (; ticks < 5; ++ticks) {
          timer.expires_after(2ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        server.release_held();
      },
      asio::detached);
  io.run_for(60s);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().text();
  EXPECT_EQ((*result)->body, "late");
  EXPECT_EQ(ticks_before_answer, 5);
}

// Cancellation is emitted only once the server holds the request. The result must be Cancelled
// with its fixed text, and the server must see its connection close.
TEST(HttpClient, CancellationAbortsTheTransfer) {
  LoopbackHttpServer server([](const SeenRequest&) { return Reply{.hold = true}; });
  auto client = make_client();
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<Result> result;
  client.async_send(
      Request{Method::Get, server.url("/held")},
      asio::bind_cancellation_slot(
          signal.slot(), asio::bind_executor(io, [&](Result r) { result = std::move(r); })));
  asio::steady_timer poll(io);
  // Re-arms a 1 ms timer until the server has seen the request, then emits a terminal cancellation
  // once. The std::function refers to itself by reference, so it must outlive io.run_for.
  std::function<void()> wait_then_cancel = [&] {
    if (server.wait_for_requests(1, 0ms)) {
      signal.emit(asio::cancellation_type::terminal);
      return;
    }
    poll.expires_after(1ms);
    poll.async_wait([&](std::error_code) { wait_then_cancel(); });
  };
  wait_then_cancel();
  io.run_for(60s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(result->error().text(), "request cancelled");
  EXPECT_TRUE(server.wait_for_closed(1));  // the connection was dropped, not left running
}

// A caller whose io_context goes away with a request in flight: the handler is destroyed
// without being called, and the client stays sound.
TEST(HttpClient, DestroyedCallerContextDropsTheHandler) {
  // Only /held is held; the /next request afterwards is answered at once.
  LoopbackHttpServer server([](const SeenRequest& r) {
    return Reply{200, "", {}, false, r.target == "/held"};
  });
  auto client = make_client();
  // alive is moved into the handler, so watch expires only when the handler object itself is
  // destroyed.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool called = false;
  {
    asio::io_context io;
    client.async_send(
        Request{Method::Get, server.url("/held")},
        asio::bind_executor(io, [&called, alive = std::move(alive)](Result) { called = true; }));
    ASSERT_TRUE(server.wait_for_requests(1));
    // poll() runs only what is already ready and returns; the held answer cannot arrive, so io is
    // destroyed with the handler still pending.
    io.poll();
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(called);
  EXPECT_TRUE(server.wait_for_closed(1));  // the abandoned transfer was stopped
  // The same client must still complete a new request after the abandoned one.
  auto after = run(client, Request{Method::Get, server.url("/next")});
  EXPECT_TRUE(after.has_value()) << after.error().text();
}

// Both clients are temporaries gone before io runs, so each request must keep its own client alive
// until it completes.
TEST(HttpClient, RequestKeepsItsClientAlive) {
  LoopbackHttpServer server([](const SeenRequest&) { return ok("done"); });
  asio::io_context io;
  std::optional<Result> result;
  std::optional<Result> awaited;
  make_client().async_send(Request{Method::Get, server.url()},
                           asio::bind_executor(io, [&](Result r) { result = std::move(r); }));
  // The coroutine starts only once io runs, long after its client temporary is gone.
  asio::co_spawn(io, make_client().send(Request{Method::Get, server.url()}),
                 [&](std::exception_ptr, Result r) { awaited = std::move(r); });
  io.run_for(60s);
  for (auto* r : {&result, &awaited}) {
    ASSERT_TRUE(r->has_value());
    ASSERT_TRUE((*r)->has_value()) << (*r)->error().text();
    EXPECT_EQ((**r)->body, "done");
  }
}

TEST(HttpClient, RefusesAUserAgentThatWouldInjectHeaders) {
  auto config = test_config();
  config.user_agent = "agent\r\nX-Injected: 1";
  auto client = HttpClient::build(config);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind(), ErrorKind::Build);
}

// --- proxies ---------------------------------------------------------------------------

// Sets environment variables for one test and restores the proxy variables afterwards.
class ProxyEnvironment {
 public:
  // Each proxy variable that is present is saved, and all of them are unset, so no test inherits
  // the process's proxy settings.
  ProxyEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
  }
  // Clears whatever the test set, then puts back only the values that existed before.
  ~ProxyEnvironment() {
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                           "no_proxy",    "NO_PROXY",   "REQUEST_METHOD"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// CONNECT is refused with 403, so an https request through this proxy fails. Plain requests get
// "via proxy", which tells them apart from the origin's "direct".
Reply proxy_answer(const SeenRequest& r) {
  if (r.method == "CONNECT") return Reply{403, ""};
  return ok("via proxy");
}

TEST(HttpClient, ExplicitProxyCarriesEveryRequest) {
  LoopbackHttpServer origin([](const SeenRequest&) { return ok("direct"); });
  LoopbackHttpServer proxy(proxy_answer);
  ProxyEnvironment env;
  env.set("NO_PROXY", "*");  // the settings' proxy is not subject to the environment
  auto client = make_client(client_config(HttpClientOptions{.proxy = proxy.url()}, "ua/1"));
  auto result = run(client, Request{Method::Post, origin.url("/rpc"), {}, "{}"});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The proxy sees the full origin URL as the target, and the origin gets no connection at all.
  EXPECT_EQ(proxy.requests()[0].target, origin.url("/rpc"));
  EXPECT_EQ(proxy.requests()[0].body, "{}");
  EXPECT_EQ(origin.connections(), 0u);
}

// The environment as a real process has it: upper-case HTTP_PROXY (which libcurl alone
// would ignore), HTTPS_PROXY through CONNECT, and NO_PROXY bypassing both.
TEST(HttpClient, EnvironmentProxiesAndBypass) {
  // Both proxy variables point at the same loopback proxy.
  LoopbackHttpServer origin([](const SeenRequest&) { return ok("direct"); });
  LoopbackHttpServer proxy(proxy_answer);
  ProxyEnvironment env;
  env.set("HTTP_PROXY", proxy.url());
  env.set("HTTPS_PROXY", proxy.url());
  {
    auto client = make_client(client_config({}, "ua/1"));
    auto plain = run(client, Request{Method::Get, origin.url("/x")});
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    EXPECT_EQ(plain->body, "via proxy");
    // An https request goes to the proxy as a CONNECT whose target is the origin's authority, and
    // the proxy's 403 makes it fail.
    auto secure = run(client, Request{Method::Get, "https://" + origin.authority() + "/y"});
    EXPECT_FALSE(secure.has_value());  // the proxy refuses the tunnel
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, origin.url("/x"));
    EXPECT_EQ(seen[1].method, "CONNECT");
    EXPECT_EQ(seen[1].target, origin.authority());
    EXPECT_EQ(origin.connections(), 0u);
  }
  // A new client is built after NO_PROXY is set. Its plain request goes to the origin directly,
  // and the proxy's count stays at 2.
  env.set("NO_PROXY", "localhost, 127.0.0.0/8");
  {
    auto client = make_client(client_config({}, "ua/1"));
    auto plain = run(client, Request{Method::Get, origin.url("/z")});
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    EXPECT_EQ(plain->body, "direct");
    EXPECT_EQ(proxy.requests().size(), 2u);
  }
}

}  // namespace
}  // namespace ruvo_common::http
