/*
 * Turns the room's hello token into an open session. `ConnectManager::run` parses the token and
 * loops: when its claims name an SFU it opens a session through the room's connection pool under a
 * timeout; otherwise it trades the token at the gateway, stores the new one in the room's hello
 * and tries again. Each failure reports the run count and the running count of hard failures.
 * Connect options come from the hello's "__internal" parameter, which `get_cleaned_up_hello`
 * removes before the hello is sent.
 */
#include <ruvo_client_lib/connect.hpp>
#include <ruvo_client_lib/gateway.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/session/connect_options.hpp>
#include <ruvo_common/timeout.hpp>
#include <ruvo_common/token/token.hpp>

namespace ruvo_client_lib::connect {

namespace token = ruvo_common::token;
namespace room_api = ruvo_common::api::ruvo::room;
using ruvo_common::quic::connect::ConnectOptions;

namespace {

constexpr std::string_view kLogTarget = "ruvo_client_lib::connect";
constexpr std::string_view kInternal = "__internal";

// Parsed with `Verify::none()`, so only the claims are read here to choose a route; a text that
// does not parse gives nullopt.
std::optional<token::Token> parse_token(std::string text) {
  auto parsed = token::Token::parse(std::move(text), token::Verify::none());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string debug_optional(const std::optional<std::string>& s) {
  return s ? "Some(" + connection_pool::debug_quoted(*s) + ")" : "None";
}

}  // namespace

ConnectManager::ConnectManager(std::shared_ptr<room::Room> room, std::optional<std::string> gateway,
                               room_api::UserData user_data)
    : room_(std::move(room)), gateway_(std::move(gateway)), user_data_(std::move(user_data)) {
  // Stays empty, as does `options_`, when the hello has no "__internal" member or its value does
  // not parse as connect options.
  std::optional<ruvo_common::json::Value> internal;
  {
    auto hello = room_->hello();
    if (const auto* v = ruvo_common::json::find(hello->parameters, kInternal)) internal = *v;
  }
  if (internal) {
    auto options = ruvo_common::session::connect_options_from_json(*internal);
    if (options) options_ = *options;
  }
}

// Only hard failures raise `hard_failures_`; `attempts_` is raised once per `run`, not once per
// failure.
ConnectFailure ConnectManager::fail(std::string message, bool hard) {
  if (hard) ++hard_failures_;
  return ConnectFailure{std::move(message), attempts_, hard_failures_};
}

bool ConnectManager::should_contact_sfu(const token::Claims& claims) const {
  // After three direct tries, a token the gateway also accepts goes to the gateway instead. For
  // example, with `direct_attempts_` at 3 and a gateway audience this returns false, so `run`
  // fetches a fresh token.
  if (direct_attempts_ >= 3 && claims.is_in_audience(token::Audience::Gateway, true)) return false;
  if (!claims.is_in_audience(token::Audience::Sfu, false)) return false;
  if (!claims.cid) return false;
  return claims.uri().has_value();
}

// A copy, so the room's own hello keeps "__internal" and its user data for later runs.
room_api::HelloRoom ConnectManager::get_cleaned_up_hello() const {
  room_api::HelloRoom hello = *room_->hello();
  std::erase_if(hello.parameters, [](const auto& member) { return member.first == kInternal; });
  hello.user_data = user_data_;
  return hello;
}

asio::awaitable<std::expected<connection_pool::OpenSession, ConnectFailure>> ConnectManager::run() {
  ++attempts_;
  auto current = parse_token(room_->hello()->token);
  if (!current) co_return std::unexpected(fail("invalid initial token", true));
  if (options_ && options_->allow_invalid_certificates) {
    ruvo_common::log::warn(
        kLogTarget, "TLS certificate validation disabled; ensure you trust the server certificate");
  }
  if (options_ && options_->allow_invalid_hostnames) {
    ruvo_common::log::warn(
        kLogTarget, "TLS hostname validation disabled; ensure you trust the server name/endpoint");
  }
  for (;;) {
    if (should_contact_sfu(current->claims())) {
      auto server = current->claims().uri();
      ++direct_attempts_;
      ruvo_common::log::debug(kLogTarget, "connecting to sfu; attempt: {}", direct_attempts_);
      co_return co_await connect_to_sfu(current->claims(), std::move(*server));
    }
    // A token neither the SFU path nor the gateway can take, or a missing gateway URL, ends the
    // run as a hard failure.
    if (!current->claims().is_in_audience(token::Audience::Gateway, true) || !gateway_) {
      co_return std::unexpected(fail("token got rejected", true));
    }
    ruvo_common::log::debug(kLogTarget, "connecting to gateway for authorization");
    // Named, not temporaries: g++ 12 mishandles temporaries inside a co_await expression.
    const gateway::Gateway gateway(*gateway_);
    auto request = gateway.request_token(current->text());
    auto received = co_await std::move(request);
    if (!received) {
      const bool hard = received.error().is_hard();
      co_return std::unexpected(fail(received.error().text(), hard));
    }
    // Stored before it is parsed, so a bad gateway token also makes the next `run` fail with
    // "invalid initial token"; the reset of `direct_attempts_` gives the new token three direct
    // tries again.
    room_->hello()->token = *received;
    direct_attempts_ = 0;
    auto next = parse_token(room_->hello()->token);
    if (!next) co_return std::unexpected(fail("gateway returned invalid token", true));
    ruvo_common::log::debug(kLogTarget, "received updated token from gateway for {}",
                            debug_optional(next->claims().adr));
    // A token similar to the one sent would only repeat the same round, so the loop stops with a
    // soft failure.
    if (current->claims().is_similar(next->claims())) {
      co_return std::unexpected(fail("received similar token", false));
    }
    current = std::move(next);
  }
}

asio::awaitable<std::expected<connection_pool::OpenSession, ConnectFailure>>
ConnectManager::connect_to_sfu(const token::Claims& claims, ruvo_common::uri::Uri server) {
  std::string cid = *claims.cid;
  room_api::HelloRoom hello = get_cleaned_up_hello();
  connection_pool::ConnectionKey key{std::move(cid), std::move(server)};
  std::optional<asio::awaitable<
      std::expected<connection_pool::OpenSession, connection_pool::ConnectionPoolError>>>
      opening;
  {
    // Not held across the wait: releasing the pool stops its thread, this attempt with it.
    auto pool = room_->pool().lock();
    if (!pool) co_return std::unexpected(fail("closed", true));
    opening.emplace(pool->open_session(std::move(key), std::move(hello), options_));
  }
  // `with_timeout` yields an empty result when `kConnectTimeout` runs out. That is a soft failure,
  // and so is every pool error except a rejected open room.
  auto opened = co_await ruvo_common::with_timeout(std::move(*opening), kConnectTimeout);
  if (!opened) co_return std::unexpected(fail("connect timeout", false));
  if (!*opened) {
    const auto& error = opened->error();
    const bool hard = error.kind() == connection_pool::ConnectionPoolErrorKind::OpenRoomRejected;
    co_return std::unexpected(fail(error.text(), hard));
  }
  co_return std::move(**opened);
}

}  // namespace ruvo_client_lib::connect
