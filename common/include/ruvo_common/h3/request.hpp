// The WebTransport session request: an HTTP/3 extended CONNECT on a new bidirectional stream,
// its reply, RequestError, and the watcher of the session stream afterwards. Also the query of
// a request's ":path" (QueryParameters, ApiVersion), which the handler of server-opened
// streams classifies.
//
// The request is one HEADERS frame holding exactly, in this order:
//   :method CONNECT, :scheme https, :authority ".", :path <path>, :protocol webtransport,
//   origin null
// The session id is the request stream's id divided by 4 (0 on a fresh connection).
// The request stream stays open as the session stream; once the reply has come, the watcher
// logs and drops anything more the server sends on it, and closes the connection with 0x100
// "webtransport session was closed" when the server ends it. Log target
// ruvo_common::h3::request.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/error.hpp>
#include <ruvo_common/h3/frame.hpp>
#include <ruvo_common/h3/pseudo_headers.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/semver.hpp>
#include <ruvo_common/varint.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_common::h3::request {

inline constexpr std::string_view kLogTarget = "ruvo_common::h3::request";
inline constexpr std::string_view kSessionClosed = "webtransport session was closed";

enum class RequestErrorKind {
  Rejected,               // the reply's status (not "200", not "501")
  Connection,             // the request stream could not be opened
  Send,                   // the request could not be written
  Frame,                  // the reply could not be read
  UnsupportedApiVersion,  // "server does not support api version" (status "501")
  VarIntBoundsExceeded,   // the request could not be encoded
  Timeout,                // no reply within the reply limit: "deadline has elapsed"
};

class RequestError : public BasicError<RequestErrorKind> {
 public:
  using BasicError::BasicError;

  // Text: the status in its debug form, e.g. "\"404\"" (quoted, see debug_quoted).
  static RequestError rejected(std::string status);
  // Connection and Send carry the QUIC layer's error: its text, its cause.
  template <class E>
  static RequestError connection(const E& e) {
    return RequestError(RequestErrorKind::Connection, e.text(), e.cause());
  }
  template <class E>
  static RequestError send(const E& e) {
    return RequestError(RequestErrorKind::Send, e.text(), e.cause());
  }
  static RequestError frame(const FrameError& e);
  static RequestError unsupported_api_version();
  static RequestError bounds(const VarIntBoundsExceeded& e);
  static RequestError timeout();

  // Rejected: the status value; empty otherwise.
  const std::string& status() const { return status_; }
  // "Rejected(\"404\")", "UnsupportedApiVersion", "Frame(Incomplete(0))", "Send(\"...\")".
  std::string debug() const;

 private:
  std::string status_;
};

// The debug form of a header value: in double quotes, '"' as \" and every byte other than tab
// and 0x20-0x7E as \x{hex} (lower case, no padding).
std::string debug_quoted(std::string_view value);

// The CONNECT request as one HEADERS frame.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, VarIntBoundsExceeded> encode_connect_request(
    std::string_view path);

// The outcome of the first frame read from the request stream (nothing: the stream ended or
// failed before a frame began): the session id for "200", else the error.
[[nodiscard]] std::expected<VarInt, RequestError> read_reply(
    const std::optional<FrameResult>& first, std::int64_t stream_id);

inline constexpr std::chrono::seconds kDefaultReplyLimit{10};

// Sends the CONNECT on a new bidirectional stream of `connection` and reads the reply, waiting
// at most `reply_limit` for it (Timeout). On success the session-stream watcher is spawned on
// the current executor. On failure the connection is closed with 0x100 "webtransport session
// was closed": a refused session leaves nothing open behind it.
[[nodiscard]] asio::awaitable<std::expected<VarInt, RequestError>> request_web_transport(
    quic::Connection connection, std::string path,
    std::chrono::steady_clock::duration reply_limit = kDefaultReplyLimit);

// The session-stream watcher (a task body): holds the send side open, logs at ERROR "received
// additional data on web transport session stream" once when data arrives (what follows is
// dropped quietly), and closes the connection when the receive side ends or fails.
asio::awaitable<void> watch_session_stream(quic::RecvStream recv, quic::SendStream send,
                                           quic::Connection connection);

enum class ApiVersion { V1, V2 };
// "v1", "v2".
std::string_view to_string(ApiVersion v);

// What the query of a request's ":path" says: the first "version", "uid" and "api-version".
struct QueryParameters {
  // The "version" value read as a semantic version, good or bad.
  std::optional<std::expected<semver::Version, semver::VersionError>> version;
  std::optional<std::string> uid;
  // "v1" / "v2", or the unknown value as given.
  std::optional<std::expected<ApiVersion, std::string>> api_version;

  // Nothing when ":path" is absent, holds a byte other than tab and 0x20-0x7E, or is not a
  // URI path and query.
  static std::optional<QueryParameters> try_parse(const PseudoHeaders& pseudo);
};

// application/x-www-form-urlencoded pairs: "+" as space, %XX decoded (a malformed escape is
// kept as written), empty pieces skipped, a piece without "=" is a key with an empty value.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

}  // namespace ruvo_common::h3::request
