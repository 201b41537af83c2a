// The gateway request: exchanges the application's access token for a token naming the voice
// server, by one POST of the JSON-RPC 2.0 call "Connect" with the token as bearer
// authorization, through the process-wide HTTP client (its own worker thread; the pool's
// thread never blocks). The client's time limits bound the exchange: 10 s to connect, 30 s in
// all. Only http and https URLs are taken.
//
// Logs (target ruvo_client_lib::gateway) never show a token: the DEBUG and TRACE lines give
// the token's length instead.
//
//   GatewayError                 text                                   class (connect manager)
//   InvalidAuthorizationValue    "authorization contains invalid characters"   hard
//   Connection                   the HTTP client's text                        soft
//   Client                       the HTTP client's text                        soft
//   Json                         "gateway returned invalid json; {}"           hard
//   InvalidResponse              "response is not valid"                       hard
//   Rejected                     the gateway's message                         hard
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <ruvo_common/error.hpp>
#include <ruvo_common/http/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <string>
#include <string_view>

namespace ruvo_client_lib::gateway {

inline constexpr std::string_view kUserAgent = "ruvo-client-lib/2.1.0";
// The request body, 72 bytes.
inline constexpr std::string_view kRequestBody =
    R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";

enum class GatewayErrorKind {
  InvalidAuthorizationValue,
  Connection,
  Client,
  Json,
  InvalidResponse,
  Rejected,
};

class GatewayError : public ruvo_common::BasicError<GatewayErrorKind> {
 public:
  using Kind = GatewayErrorKind;
  static GatewayError invalid_authorization_value();
  static GatewayError connection(const ruvo_common::http::Error& e);
  static GatewayError client(const ruvo_common::http::Error& e);
  static GatewayError json(std::string text);
  static GatewayError invalid_response();
  static GatewayError rejected(std::string message);
  // Hard failures end a room that has not joined yet (see the connect manager).
  bool is_hard() const { return kind() != Kind::Connection && kind() != Kind::Client; }

 private:
  using BasicError::BasicError;
};

// The token of a result, or Rejected / InvalidResponse.
[[nodiscard]] std::expected<std::string, GatewayError> parse_response(
    ruvo_common::json::Value value);

class Gateway {
 public:
  explicit Gateway(std::string url) : url_(std::move(url)) {}

  // The new token text. Creates the shared HTTP client on first use (default settings, full
  // certificate checks, the user agent above). Cancellable at its wait.
  [[nodiscard]] asio::awaitable<std::expected<std::string, GatewayError>> request_token(
      std::string token) const;

  const std::string& url() const { return url_; }

 private:
  std::string url_;
};

}  // namespace ruvo_client_lib::gateway
