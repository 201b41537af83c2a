/*
 * Opens a WebTransport session over HTTP/3. request_web_transport opens a bidirectional stream and
 * sends the extended CONNECT built by encode_connect_request. It then waits a limited time for the
 * first reply frame, turns that frame into a session id with read_reply, and hands the stream to
 * watch_session_stream, which closes the connection when the stream ends. Any failure after the
 * stream is requested closes the connection and returns a RequestError. On the serving side,
 * QueryParameters::try_parse checks that the path is an origin-form target and reads uid, version
 * and api-version from its form-encoded query.
 */
#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/frame_reader.hpp>
#include <ruvo_common/h3/recv_chunks.hpp>
#include <ruvo_common/h3/request.hpp>
#include <ruvo_common/h3/task.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/timeout.hpp>

namespace ruvo_common::h3::request {

RequestError RequestError::rejected(std::string status) {
  // The readable text holds the quoted status, while status_ keeps it raw.
  RequestError e(RequestErrorKind::Rejected, debug_quoted(status));
  e.status_ = std::move(status);
  return e;
}

RequestError RequestError::frame(const FrameError& e) {
  return RequestError(RequestErrorKind::Frame, e.text(), e.cause());
}

RequestError RequestError::unsupported_api_version() {
  return RequestError(RequestErrorKind::UnsupportedApiVersion,
                      "server does not support api version");
}

RequestError RequestError::bounds(const VarIntBoundsExceeded& e) {
  return RequestError(RequestErrorKind::VarIntBoundsExceeded, e.text(), e.cause());
}

RequestError RequestError::timeout() {
  return RequestError(RequestErrorKind::Timeout, "deadline has elapsed");
}

std::string RequestError::debug() const {
  switch (kind()) {
    case RequestErrorKind::Rejected:
      return fmt::format("Rejected({})", text());
    case RequestErrorKind::Connection:
      return fmt::format("Connection({})", debug_quoted(text()));
    case RequestErrorKind::Send:
      return fmt::format("Send({})", debug_quoted(text()));
    case RequestErrorKind::Frame:
      return fmt::format("Frame({})", debug_quoted(text()));
    case RequestErrorKind::UnsupportedApiVersion:
      return "UnsupportedApiVersion";
    case RequestErrorKind::VarIntBoundsExceeded:
      return "VarIntBoundsExceeded";
    case RequestErrorKind::Timeout:
      return "Timeout";
  }
  return "RequestError";
}

// Escapes only the double quote and non-printable bytes; a backslash passes through unchanged, and
// byte 0x07 becomes \x7 with no zero padding.
std::string debug_quoted(std::string_view value) {
  std::string out = "\"";
  for (unsigned char b : value) {
    if (b == '"') {
      out += "\\\"";
    } else if (b == '\t' || (b >= 0x20 && b < 0x7F)) {
      out += static_cast<char>(b);
    } else {
      out += fmt::format("\\x{:x}", b);
    }
  }
  out += '"';
  return out;
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, VarIntBoundsExceeded> encode_connect_request(
    std::string_view path) {
  FieldSection section;
  section.pseudo.method = "CONNECT";
  section.pseudo.scheme = "https";
  // The authority is a fixed "." and the origin is "null"; the caller supplies only the path.
  section.pseudo.authority = ".";
  section.pseudo.path = std::string(path);
  section.pseudo.protocol = "webtransport";
  (void)section.headers.add("origin", "null");
  std::vector<std::uint8_t> out;
  auto r = Frame{std::move(section)}.encode(out);
  if (!r) return std::unexpected(r.error());
  return out;
}

[[nodiscard]] std::expected<VarInt, RequestError> read_reply(
    const std::optional<FrameResult>& first, std::int64_t stream_id) {
  // No frame at all means the stream ended before a reply arrived; this is reported as an
  // incomplete frame.
  if (!first) return std::unexpected(RequestError::frame(FrameError::incomplete(0)));
  if (!*first) return std::unexpected(RequestError::frame(first->error()));
  const Frame& frame = **first;
  // A first frame other than HEADERS, and a HEADERS frame without :status, are both treated as
  // status 444.
  if (!frame.is<Frame::Headers>()) return std::unexpected(RequestError::rejected("444"));
  const auto& status = frame.as<Frame::Headers>().pseudo.status;
  std::string value = status ? *status : "444";
  // The session id is the stream id divided by 4; for example, client stream 8 gives session 2.
  if (value == "200") return VarInt::from_checked(static_cast<std::uint64_t>(stream_id) / 4);
  // A 501 means the server lacks the api version; any other status is Rejected and keeps the
  // status text.
  if (value == "501") return std::unexpected(RequestError::unsupported_api_version());
  return std::unexpected(RequestError::rejected(std::move(value)));
}

[[nodiscard]] asio::awaitable<std::expected<VarInt, RequestError>> request_web_transport(
    quic::Connection connection, std::string path,
    std::chrono::steady_clock::duration reply_limit) {
  // Whatever goes wrong after the stream exists, the connection goes too.
  auto fail = [&](RequestError e) {
    // The close uses H3_NO_ERROR even on failure, with the session-closed reason.
    connection.close(number(H3ErrorCode::H3_NO_ERROR), kSessionClosed);
    return std::unexpected(std::move(e));
  };
  // A failure before any byte is sent still closes the connection through fail.
  auto stream = co_await connection.open_bi();
  if (!stream) co_return fail(RequestError::connection(stream.error()));
  auto request = encode_connect_request(path);
  if (!request) co_return fail(RequestError::bounds(request.error()));
  auto written = co_await stream->send.write_all(Bytes::from_vector(std::move(*request)));
  if (!written) co_return fail(RequestError::send(written.error()));

  // The id is read before send is moved into the watcher task.
  const std::int64_t stream_id = stream->send.id();
  FrameReader<RecvChunks> reader{RecvChunks(std::move(stream->recv))};
  // A server that never answers may not hold the opening for ever.
  auto first = co_await with_timeout(reader.read(), reply_limit);
  // An empty first means the limit elapsed; a stream that ended early reaches read_reply as an
  // empty inner result instead.
  if (!first) co_return fail(RequestError::timeout());
  auto reply = read_reply(*first, stream_id);
  if (!reply) co_return fail(std::move(reply.error()));
  // Bytes buffered beyond the reply frame are dropped with the reader.
  spawn_connection_task(co_await asio::this_coro::executor, "webtransport session stream",
                        connection,
                        watch_session_stream(std::move(reader).into_stream().into_stream(),
                                             std::move(stream->send), connection));
  co_return *reply;
}

asio::awaitable<void> watch_session_stream(quic::RecvStream recv, quic::SendStream send,
                                           quic::Connection connection) {
  // Counts every chunk read, since the stream should carry nothing after the reply.
  std::uint64_t dropped = 0;
  for (;;) {
    auto chunk = co_await recv.read_chunk(64 * 1024);
    // A read error and the end of the stream both end the loop, and either way the connection is
    // closed below.
    if (!chunk || !*chunk) break;
    // One line for the stream, not one per chunk: a peer could flood the log.
    if (dropped++ == 0) {
      log::error(kLogTarget, "received additional data on web transport session stream");
    }
  }
  // The count is logged only when more than the first chunk arrived.
  if (dropped > 1) log::debug(kLogTarget, "dropped {} chunks on the session stream", dropped);
  // The session lives exactly as long as this stream, so the end of the stream ends the
  // connection.
  connection.close(number(H3ErrorCode::H3_NO_ERROR), kSessionClosed);
  (void)send;  // held open until here
}

// Any value other than V1 prints as v2.
std::string_view to_string(ApiVersion v) { return v == ApiVersion::V1 ? "v1" : "v2"; }

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '+' becomes a space, and a '%' followed by two hex digits becomes one byte; anything else,
// including a stray '%', is copied as it is. For example, "a+b%41" gives "a bA".
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// RFC 3986 path and query characters: unreserved, sub-delims, ":", "@", "/", "?", "%".
bool is_uri_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Splits on '&' and then on the first '=' of each piece; empty pieces are skipped, and a piece
// without '=' gets an empty value. For example, "a=1&&b" gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode(piece), std::string());
      } else {
        pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

std::optional<QueryParameters> QueryParameters::try_parse(const PseudoHeaders& pseudo) {
  if (!pseudo.path) return std::nullopt;
  std::string_view path = *pseudo.path;
  // Any control byte, or any byte above 0x7E, ends the parse with no result.
  for (unsigned char b : path) {
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  // A request target in origin form: "/" then path and query characters only.
  if (path.empty() || path[0] != '/') return std::nullopt;
  for (char c : path) {
    if (!is_uri_char(c)) return std::nullopt;
  }
  QueryParameters q;
  std::size_t mark = path.find('?');
  // A path without '?' yields parameters that are all empty.
  if (mark == std::string_view::npos) return q;
  // Only the first occurrence of each key counts, and unknown keys are ignored.
  for (auto& [key, value] : parse_form_urlencoded(path.substr(mark + 1))) {
    if (key == "uid") {
      if (!q.uid) q.uid = value;
    } else if (key == "version") {
      if (!q.version) q.version = semver::Version::parse(value);
    } else if (key == "api-version") {
      if (!q.api_version) {
        if (value == "v1") {
          q.api_version = ApiVersion::V1;
        } else if (value == "v2") {
          q.api_version = ApiVersion::V2;
        } else {
          // An unknown api-version is stored as the error and holds the raw value.
          q.api_version = std::unexpected(value);
        }
      }
    }
  }
  return q;
}

}  // namespace ruvo_common::h3::request
