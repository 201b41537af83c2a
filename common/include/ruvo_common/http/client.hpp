// HttpClient: an HTTP/1.1 client on libcurl for small request/response exchanges (the
// gateway's JSON-RPC call). A client is a shared handle: copies use the same connection
// pool and settings, and a client stays usable as long as any copy exists.
//
// Requests run on the client's own worker thread (one libcurl multi handle, so every copy
// shares its connections); the caller's thread never blocks. Completions are delivered on
// the completion handler's associated executor, e.g. inside a coroutine:
//
//   auto response = co_await client.send(Request{Method::Post, url, headers, body});
//
// Policy, whatever a caller asks: only http and https (also for redirects, and an https
// request never follows a redirect to http); full certificate and host-name checks against
// the system trust store unless the build settings relax them; TLS 1.2 or newer; ALPN offers
// only http/1.1; TLS secrets are never written to SSLKEYLOGFILE; response bodies are bounded;
// no cookies, no compression, no .netrc.
//
// Cancellation: the handler's cancellation slot (e.g. a coroutine's cancellation state)
// cancels the transfer; the operation then completes with Cancelled. When the caller's
// execution context is destroyed with requests pending, their handlers are destroyed
// without being called.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ruvo_common/http/error.hpp>
#include <ruvo_common/http/proxy.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_common::http {

enum class Method { Get, Post };

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::Get;
  std::string url{};  // absolute http or https URL
  std::vector<Header> headers{};
  std::string body{};  // sent with Post
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
};

using Result = std::expected<Response, Error>;

// Header field value check: no byte below 0x20 other than tab, and no 0x7F.
bool is_valid_header_value(std::string_view value);
// Header field name check: a non-empty RFC 9110 token.
bool is_valid_header_name(std::string_view name);

// Everything a client is built from.
struct ClientConfig {
  std::string user_agent;
  // A proxy URL for every request (checked with parse_proxy_url); when absent, `env_proxies`.
  std::optional<std::string> proxy;
  ProxyRules env_proxies;
  bool allow_invalid_certificates = false;  // accept any server certificate
  bool allow_invalid_hostnames = false;     // accept a chain that is valid for another name
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  std::size_t max_response_body = 4 * 1024 * 1024;
  // PEM certificates trusted in addition to the system trust store (tests with their own CA).
  std::string extra_trust_anchors_pem;
};

namespace detail {
struct Core;
using ResultHandler = std::move_only_function<void(Result)>;
void start_request(const std::shared_ptr<Core>& core, Request request, asio::any_io_executor ex,
                   asio::cancellation_slot slot, ResultHandler handler);
}  // namespace detail

class HttpClient {
 public:
  // Builds a client and starts its worker thread. Build or InvalidProxy on failure.
  [[nodiscard]] static std::expected<HttpClient, Error> build(ClientConfig config);

  // Sends `request` and reads the whole answer; completion signature void(Result).
  template <class Token>
  auto async_send(Request request, Token&& token) {
    return asio::async_initiate<Token, void(Result)>(
        [](auto handler, std::shared_ptr<detail::Core> core, Request request) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          asio::any_io_executor ex = asio::get_associated_executor(handler);
          detail::start_request(core, std::move(request), std::move(ex), slot,
                                detail::ResultHandler(std::move(handler)));
        },
        token, core_, std::move(request));
  }

  // The awaitable holds its own handle of the client, so it may outlive this object.
  asio::awaitable<Result> send(Request request) {
    return async_send(std::move(request), asio::use_awaitable);
  }

  const std::string& user_agent() const;

  // True when both handles are copies of one client (same connections and settings).
  friend bool operator==(const HttpClient& a, const HttpClient& b) { return a.core_ == b.core_; }

 private:
  explicit HttpClient(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

}  // namespace ruvo_common::http
