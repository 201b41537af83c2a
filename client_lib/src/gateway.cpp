/*
 * Fetches a server token from the gateway over HTTP. request_token sends a POST with a bearer
 * authorization header and parses the JSON answer. It then hands that answer to parse_response,
 * which yields either the result token or a GatewayError. GatewayError's factory functions map
 * each failing stage (bad header, connection, client setup, JSON, response shape, server
 * rejection) to a kind and a text. The shared HTTP client is created on first use when none exists
 * yet.
 */
#include <ruvo_client_lib/gateway.hpp>
#include <ruvo_common/http/proxy.hpp>
#include <ruvo_common/http/shared_client.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/write.hpp>
#include <ruvo_common/log.hpp>

namespace ruvo_client_lib::gateway {

namespace http = ruvo_common::http;
namespace json = ruvo_common::json;

namespace {
constexpr std::string_view kLogTarget = "ruvo_client_lib::gateway";
}

GatewayError GatewayError::invalid_authorization_value() {
  return {Kind::InvalidAuthorizationValue, "authorization contains invalid characters"};
}
GatewayError GatewayError::connection(const http::Error& e) {
  return {Kind::Connection, e.text(), e.cause()};
}
GatewayError GatewayError::client(const http::Error& e) {
  return {Kind::Client, e.text(), e.cause()};
}
// The JSON error text serves both as the cause and, after a prefix, as the message.
GatewayError GatewayError::json(std::string text) {
  auto cause = std::make_shared<const ruvo_common::ErrorCause>(text);
  return {Kind::Json, "gateway returned invalid json; " + text, std::move(cause)};
}
GatewayError GatewayError::invalid_response() {
  return {Kind::InvalidResponse, "response is not valid"};
}
GatewayError GatewayError::rejected(std::string message) {
  return {Kind::Rejected, std::move(message)};
}

// Accepts only a non-empty object. An "error" member wins over "result": its message string
// becomes a Rejected error, and any other shape of error counts as an invalid response. Otherwise
// result.token must be a string, so {"result":{"token":"abc"}} yields "abc". Keys are found by
// linear scan, and the first match wins, so with duplicate keys the earliest counts.
[[nodiscard]] std::expected<std::string, GatewayError> parse_response(json::Value value) {
  const json::Object* object = value.if_object();
  if (!object || object->empty()) return std::unexpected(GatewayError::invalid_response());
  auto member = [&](const json::Object& o, std::string_view key) -> const json::Value* {
    for (const auto& [k, v] : o) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  if (const json::Value* error = member(*object, "error")) {
    if (const json::Object* e = error->if_object()) {
      if (const json::Value* message = member(*e, "message")) {
        if (const std::string* text = message->if_string())
          return std::unexpected(GatewayError::rejected(*text));
      }
    }
    return std::unexpected(GatewayError::invalid_response());
  }
  if (const json::Value* result = member(*object, "result")) {
    if (const json::Object* r = result->if_object()) {
      if (const json::Value* token = member(*r, "token")) {
        if (const std::string* text = token->if_string()) return *text;
      }
    }
  }
  return std::unexpected(GatewayError::invalid_response());
}

asio::awaitable<std::expected<std::string, GatewayError>> Gateway::request_token(
    std::string token) const {
  std::string authorization = "Bearer " + token;
  auto client = http::http_client();
  // After initializing, the client is read back from the shared slot. If it is still absent, the
  // failure is reported as Closed.
  if (!client) {
    auto made = http::initialize_http_client(http::HttpClientOptions{}, kUserAgent);
    if (!made) co_return std::unexpected(GatewayError::client(made.error()));
    client = http::http_client();
    if (!client)
      co_return std::unexpected(GatewayError::client(http::make_error(http::ErrorKind::Closed)));
  }
  // This check runs after client setup, so a setup failure is reported before a bad token. A token
  // with characters not allowed in a header value is refused without sending anything.
  if (!http::is_valid_header_value(authorization)) {
    co_return std::unexpected(GatewayError::invalid_authorization_value());
  }
  http::Request request;
  request.method = http::Method::Post;
  request.url = url_;
  request.headers = {{"content-type", "application/json"}, {"authorization", authorization}};
  request.body = std::string(kRequestBody);
  // A URL may carry a user and password before its host: they stay out of the log.
  ruvo_common::log::debug(kLogTarget, "requesting token from gateway at {}",
                          http::redact_credentials(url_));
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(GatewayError::connection(response.error()));
  // The bearer token stays out of the log: its length stands for it.
  if (ruvo_common::log::enabled(ruvo_common::log::Level::Trace)) {
    std::string body;
    json::write_string(body, kRequestBody);
    ruvo_common::log::trace(kLogTarget, "sent request to gateway using Bearer <{} bytes>; {}",
                            token.size(), body);
  }
  // No HTTP status is checked before parsing: whatever body came back is judged only by its JSON
  // content.
  auto value = json::parse(response->body);
  if (!value) co_return std::unexpected(GatewayError::json(value.error().text()));
  if (ruvo_common::log::enabled(ruvo_common::log::Level::Trace)) {
    // The answer carries the server token: logged with the token replaced by its length.
    json::Value shown = *value;
    // Only the copy is redacted, so *value keeps the real token for parse_response. Only a string
    // token inside a top-level result object is replaced.
    if (shown.is_object()) {
      for (auto& [k, v] : shown.as_object()) {
        if (k != "result" || !v.is_object()) continue;
        for (auto& [rk, rv] : v.as_object()) {
          if (rk == "token" && rv.is_string())
            rv = json::Value("<" + std::to_string(rv.as_string().size()) + " bytes>");
        }
      }
    }
    ruvo_common::log::trace(kLogTarget, "received response from gateway; {}", json::write(shown));
  }
  auto parsed = parse_response(std::move(*value));
  if (!parsed) co_return std::unexpected(parsed.error());
  ruvo_common::log::debug(kLogTarget, "received token from gateway; <{} bytes>", parsed->size());
  co_return std::move(*parsed);
}

}  // namespace ruvo_client_lib::gateway
