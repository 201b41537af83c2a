/*
 * Opens a client WebTransport session. The request path is built from the URI and this build's
 * version, platform and unique id, and QUIC connects within a limit. The HTTP/3 extended CONNECT
 * is then sent, and the control and bidi-rejecting tasks are started. A guard closes the QUIC
 * connection on every exit before a session id is in hand.
 */
#include <asio/this_coro.hpp>
#include <ruvo_common/build_platform.hpp>
#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/task.hpp>
#include <ruvo_common/h3/uni_streams.hpp>
#include <ruvo_common/random.hpp>
#include <ruvo_common/session/opening.hpp>

namespace ruvo_common::session {

std::string_view connect_platform() {
  // Built once per process as "<arch>-<os>".
  static const std::string platform =
      std::string(build_platform::kArch) + "-" + std::string(build_platform::kOs);
  return platform;
}

const std::string& get_unique_id() {
  // Drawn once per process, so every connection from it reports the same uid.
  static const std::string id = random::random_uuid_v4();
  return id;
}

std::uint16_t port_of(const uri::Uri& uri) { return uri.port().value_or(kDefaultPort); }

[[nodiscard]] std::expected<std::string, ConnectError> build_path(const uri::Uri& uri, bool api_v2,
                                                                  std::string_view version,
                                                                  std::string_view uid) {
  const std::string path_and_query = uri.path_and_query();
  // The URI's own query is dropped; only its path is kept ahead of the added parameters.
  std::string path = path_and_query.substr(0, path_and_query.find('?'));
  path += "?api-version=";
  path += api_v2 ? "v2" : "v1";
  path += "&version=";
  path += version;
  path += "&platform=";
  path += connect_platform();
  path += "&uid=";
  path += uid;
  // Checks the whole path, version and uid included: bytes below 0x20 other than tab, and 0x7F,
  // are refused, and the error names the URI's path and query.
  for (unsigned char b : path) {
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      return std::unexpected(ConnectError::invalid_path(path_and_query));
    }
  }
  return path;
}

[[nodiscard]] asio::awaitable<std::expected<VarInt, h3::request::RequestError>> h3_connect(
    Connection connection, std::string path, H3Options options) {
  auto ex = co_await asio::this_coro::executor;
  // The control stream is spawned before the request goes out, and the bidi-stream task only once
  // a session id exists.
  h3::spawn_connection_task(ex, "h3 control stream", connection,
                            h3::uni_streams::start_settings_stream(connection));
  auto session_id =
      co_await h3::request::request_web_transport(connection, std::move(path), options.reply_limit);
  if (!session_id) co_return session_id;
  h3::spawn_connection_task(
      ex, "h3 server bidi streams", connection,
      h3::bi_streams::reject_all_bidi_streams(connection, *session_id, options.bidi));
  co_return session_id;
}

ConnectError web_transport_error(const h3::request::RequestError& e) {
  return ConnectError(quic::connect::ConnectErrorKind::WebTransport, e.text(), e.cause());
}

namespace {

// Closes the connection unless the opening got as far as a session: a failed or abandoned
// opening leaves nothing open behind it.
class CloseUnlessKept {
 public:
  explicit CloseUnlessKept(Connection c) : connection_(std::move(c)) {}
  CloseUnlessKept(const CloseUnlessKept&) = delete;
  CloseUnlessKept& operator=(const CloseUnlessKept&) = delete;
  // Any exit that has not called keep closes with H3_NO_ERROR, whether by error return or by the
  // coroutine frame being destroyed.
  ~CloseUnlessKept() {
    if (connection_) {
      connection_.close(h3::number(h3::H3ErrorCode::H3_NO_ERROR), h3::request::kSessionClosed);
    }
  }
  // An empty Connection tests false in the destructor, so nothing is closed.
  void keep() { connection_ = Connection(); }

 private:
  Connection connection_;
};

}  // namespace

[[nodiscard]] asio::awaitable<std::expected<WebTransportSession, ConnectError>> connect(
    uri::Uri uri, std::optional<ConnectOptions> options, std::string version, std::string uid) {
  // Missing options mean ConnectOptions' defaults.
  ConnectOptions o = options.value_or(ConnectOptions{});
  auto config =
      quic::connect::build_client_config(o.allow_invalid_certificates, o.allow_invalid_hostnames);
  if (!config) co_return std::unexpected(config.error());
  co_return co_await connect(std::move(uri), std::move(*config), std::move(version),
                             std::move(uid));
}

[[nodiscard]] asio::awaitable<std::expected<WebTransportSession, ConnectError>> connect(
    uri::Uri uri, ClientConfig config, std::string version, std::string uid, OpeningLimits limits) {
  // The path is checked before any network work, so a bad version or uid fails without connecting.
  auto path = build_path(uri, true, version, uid);
  if (!path) co_return std::unexpected(path.error());
  auto connection = co_await quic::connect::quic_connect_within(
      uri.host(), port_of(uri), std::move(config), limits.quic_connect);
  if (!connection) co_return std::unexpected(connection.error());
  CloseUnlessKept guard(*connection);
  auto session_id = co_await h3_connect(*connection, std::move(*path), limits.h3);
  if (!session_id) co_return std::unexpected(web_transport_error(session_id.error()));
  // Only a session id hands the connection on to the session.
  guard.keep();
  co_return WebTransportSession{std::move(*connection), *session_id};
}

}  // namespace ruvo_common::session
