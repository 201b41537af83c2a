// Session opening: from a server URI to a live WebTransport session on a QUIC connection of
// its own: the QUIC connection (quic_connect, at most 10 seconds), the client's control
// stream with its SETTINGS, the extended CONNECT, and the handler of server-opened
// bidirectional streams.
//
// The request path (build_path) is the URI's path ("/" when empty; its own query dropped)
// followed by "?api-version=v2&version={version}&platform={arch}-{os}&uid={uid}", unescaped.
// A control character in it (below 0x20 except tab, or 0x7F) fails before any packet is sent.
//
// The opening keeps nothing once it returns; its tasks (control stream, session-stream watcher,
// bidirectional-stream handler) each hold their own handle of the connection and end when it
// closes, so the owner of a session ends it with Connection::close. A failure, or an opening
// abandoned by its caller, after the QUIC connection is up closes that connection.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/h3/bi_streams.hpp>
#include <ruvo_common/h3/request.hpp>
#include <ruvo_common/quic/client.hpp>
#include <ruvo_common/quic/connect.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/uri.hpp>
#include <ruvo_common/varint.hpp>
#include <string>
#include <string_view>

namespace ruvo_common::session {

using quic::ClientConfig;
using quic::Connection;
using quic::connect::ConnectError;
using quic::connect::ConnectOptions;

inline constexpr std::uint16_t kDefaultPort = 4433;

// The platform of this build as the connect query names it: "{arch}-{os}", e.g.
// "x86_64-linux".
std::string_view connect_platform();

// The process-wide client id: made once, on first use, by random_uuid_v4.
const std::string& get_unique_id();

// The URI's port, or 4433.
std::uint16_t port_of(const uri::Uri& uri);

// The request path, or InvalidPath naming the URI's path and query.
[[nodiscard]] std::expected<std::string, ConnectError> build_path(const uri::Uri& uri, bool api_v2,
                                                                  std::string_view version,
                                                                  std::string_view uid);

// A RequestError as the opening's error: WebTransport, with its text and cause.
ConnectError web_transport_error(const h3::request::RequestError& e);

struct H3Options {
  h3::bi_streams::BidiOptions bidi;
  // How long the server may take to answer the CONNECT.
  std::chrono::steady_clock::duration reply_limit = h3::request::kDefaultReplyLimit;
};

// The part after the QUIC connection: spawns the control stream, requests the session and
// then spawns the handler of server-opened bidirectional streams. The session id.
[[nodiscard]] asio::awaitable<std::expected<VarInt, h3::request::RequestError>> h3_connect(
    Connection connection, std::string path, H3Options options = {});

struct WebTransportSession {
  Connection connection;
  VarInt session_id;
};

struct OpeningLimits {
  // Resolution and every QUIC attempt together.
  std::chrono::milliseconds quic_connect{10'000};
  H3Options h3;
};

// Opens a session: build_path, then the QUIC connection to the URI's host and port (4433 by
// default) under the QUIC limit ("timed out" when it passes), then h3_connect, whose CONNECT
// reply is awaited at most H3Options::reply_limit (a WebTransport error "deadline has
// elapsed" otherwise); the caller may bound the whole opening more tightly.
[[nodiscard]] asio::awaitable<std::expected<WebTransportSession, ConnectError>> connect(
    uri::Uri uri, std::optional<ConnectOptions> options, std::string version, std::string uid);
// The same with a given client configuration (tests trust their own certificate through it)
// and limits.
[[nodiscard]] asio::awaitable<std::expected<WebTransportSession, ConnectError>> connect(
    uri::Uri uri, ClientConfig config, std::string version, std::string uid,
    OpeningLimits limits = {});

}  // namespace ruvo_common::session
