/*
 * Handles HTTP/3 bidirectional streams for WebTransport. classify_request decides whether a
 * CONNECT request is accepted, answered with an error status, or is not WebTransport at all.
 * reply_ok sends the 200 and gives the rest of the request stream to a background task, which
 * closes the connection when that stream ends. While a session exists, reject_all_bidi_streams
 * accepts every further peer stream and answers each with a status in its own task.
 * open_webtransport_bidi_stream opens a stream and writes the WebTransport stream header carrying
 * the session id.
 */
#include <algorithm>
#include <asio/this_coro.hpp>
#include <ruvo_common/h3/bi_streams.hpp>
#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/task.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/timeout.hpp>

namespace ruvo_common::h3::bi_streams {

using request::ApiVersion;
using request::kLogTarget;

RequestClass classify_request(const PseudoHeaders& pseudo, const HeaderMap& headers,
                              std::span<const ApiVersion> supported) {
  // Anything but an extended CONNECT with scheme https, protocol webtransport and a path is left
  // alone.
  if (pseudo.method != "CONNECT" || pseudo.scheme != "https" || pseudo.protocol != "webtransport" ||
      !pseudo.path) {
    return {RequestClass::NotWebTransport{}};
  }
  const bool draft02 = headers.get("sec-webtransport-http3-draft02") == "1";
  auto query = request::QueryParameters::try_parse(pseudo);
  if (!query) return {RequestClass::Respond{"400"}};
  semver::Version version;
  if (query->version) {
    // A version parameter that is present but fails to parse gets 400. An API version that fails
    // to parse gets 501 instead.
    if (!*query->version) return {RequestClass::Respond{"400"}};
    version = **query->version;
  }
  // The API defaults from the client version: 1.2.0 gives V2 and 0.9.0 gives V1. An explicit
  // api_version parameter overrides this.
  ApiVersion api = version.major != 0 ? ApiVersion::V2 : ApiVersion::V1;
  if (query->api_version) {
    if (!*query->api_version) return {RequestClass::Respond{"501"}};
    api = **query->api_version;
  }
  // An empty supported list answers every WebTransport request with 501.
  if (std::find(supported.begin(), supported.end(), api) == supported.end()) {
    return {RequestClass::Respond{"501"}};
  }
  return {RequestClass::Accept{query->uid, std::move(version), draft02, api}};
}

[[nodiscard]] asio::awaitable<std::expected<void, quic::StreamError>> send_response(
    quic::SendStream& send, PseudoHeaders pseudo, HeaderMap headers) {
  std::vector<std::uint8_t> out;
  // A field section of one status and a header or two cannot exceed the VarInt range.
  (void)Frame{FieldSection{std::move(pseudo), std::move(headers)}}.encode(out);
  // Encoding the frame is the step that could fail, but its result is discarded. Only the outcome
  // of the write is reported.
  co_return co_await send.write_all(Bytes::from_vector(std::move(out)));
}

// Sends the status, stops reading with H3_NO_ERROR and finishes the send side. Each step's failure
// is ignored, because the stream is finished with either way.
asio::awaitable<void> reply_with_status(quic::BidiStream& stream, std::string status) {
  PseudoHeaders pseudo;
  pseudo.status = std::move(status);
  (void)co_await send_response(stream.send, std::move(pseudo), HeaderMap{});
  (void)stream.recv.stop(number(H3ErrorCode::H3_NO_ERROR));
  (void)stream.send.finish();
}

namespace {

// The rest of an accepted request stream: DATA and reserved frames are skipped; the end of
// the stream, or a forbidden frame, ends the session.
asio::awaitable<void> read_request_tail(quic::Connection connection,
                                        FrameReader<RecvChunks> reader) {
  // The reader yields no value at the end of the stream and an error for a bad frame. Both, like a
  // forbidden frame, leave the loop. Every exit then closes the whole connection with
  // kSessionClosed.
  for (;;) {
    auto frame = co_await reader.read();
    if (!frame) break;
    if (!*frame) {
      log::error(kLogTarget, "reading tail of request unexpected frame in h3 request ({})",
                 frame->error().text());
      (void)reader.stream().stream().stop(number(H3ErrorCode::H3_REQUEST_REJECTED));
      break;
    }
    if ((*frame)->is<Frame::Data>() || (*frame)->is<Frame::Reserved>()) continue;
    log::error(kLogTarget, "received unexpected frame in h3 request ({})", (*frame)->debug());
    (void)reader.stream().stream().stop(number(H3ErrorCode::H3_REQUEST_REJECTED));
    break;
  }
  connection.close(number(H3ErrorCode::H3_NO_ERROR), request::kSessionClosed);
}

}  // namespace

// If the 200 cannot be sent, the connection is closed with H3_REQUEST_INCOMPLETE and no session id
// is returned.
asio::awaitable<std::optional<VarInt>> reply_ok(quic::Connection connection, quic::SendStream& send,
                                                FrameReader<RecvChunks> reader, bool draft02) {
  PseudoHeaders pseudo;
  pseudo.status = "200";
  HeaderMap headers;
  if (draft02) (void)headers.add("sec-webtransport-http3-draft", "draft02");
  if (!co_await send_response(send, std::move(pseudo), std::move(headers))) {
    connection.close(number(H3ErrorCode::H3_REQUEST_INCOMPLETE), "failed sending reply");
    co_return std::nullopt;
  }
  // The session id is the request stream id divided by 4; for example, stream 8 gives session 2.
  auto session_id = VarInt::from_checked(static_cast<std::uint64_t>(send.id()) / 4);
  // The reader moves into the task, which owns the receive side of the request stream from here
  // on.
  spawn_connection_task(co_await asio::this_coro::executor, "webtransport request tail", connection,
                        read_request_tail(connection, std::move(reader)));
  co_return session_id;
}

// Answers a peer-opened stream while a session is already held. A timeout, the end of the stream,
// or a frame error on the first frame all stop reading with H3_REQUEST_INCOMPLETE.
asio::awaitable<void> accept_webtransport_bidi_stream(
    quic::Connection connection, quic::BidiStream stream, VarInt session_id,
    std::vector<ApiVersion> supported, std::chrono::steady_clock::duration first_frame_limit) {
  FrameReader<RecvChunks> reader{RecvChunks(std::move(stream.recv))};
  auto first = co_await with_timeout(reader.read(), first_frame_limit);
  auto incomplete = [&] {
    (void)reader.stream().stream().stop(number(H3ErrorCode::H3_REQUEST_INCOMPLETE));
    (void)stream.send.finish();
  };
  if (!first || !*first || !**first) {
    log::error(kLogTarget, "failed reading a full frame in h3 request stream");
    incomplete();
    co_return;
  }
  Frame& frame = ***first;
  // A WebTransport stream header is refused by resetting the send side. A session id that does not
  // match is only logged.
  if (frame.is<Frame::WebTransportBidiStream>()) {
    if (frame.as<Frame::WebTransportBidiStream>().session_id != session_id) {
      log::warn(kLogTarget, "webtransport request for invalid session id");
    }
    (void)stream.send.reset(number(H3ErrorCode::H3_REQUEST_REJECTED));
    co_return;
  }
  if (!frame.is<Frame::Headers>()) {
    log::error(kLogTarget, "did not receive an initial headers frame on new request");
    incomplete();
    co_return;
  }
  const auto& section = frame.as<Frame::Headers>();
  RequestClass cls = classify_request(section.pseudo, section.headers, supported);
  std::string status = "421";
  // Respond keeps its own status. NotWebTransport and Accept both get 421.
  if (auto* r = std::get_if<RequestClass::Respond>(&cls.value)) status = r->status;
  // An Accept gets 421 too: this handler holds its session already.
  quic::BidiStream answer{std::move(stream.send), std::move(reader).into_stream().into_stream()};
  co_await reply_with_status(answer, std::move(status));
  (void)connection;
}

asio::awaitable<void> reject_all_bidi_streams(quic::Connection connection, VarInt session_id,
                                              BidiOptions options) {
  // The executor is fetched once, so every per-stream task is spawned on the same one.
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // The loop ends only when accept_bi fails, such as when the connection has gone.
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    // Each stream in a task of its own: one that stays silent cannot hold back the others.
    spawn_connection_task(
        ex, "h3 server bidi stream", connection,
        accept_webtransport_bidi_stream(connection, std::move(*stream), session_id, {},
                                        options.first_frame_limit));
  }
}

// Reports each failure separately: a timeout, an open failure, a session id out of VarInt range,
// and a failed header write. The stream is returned only once its header has been written.
[[nodiscard]] asio::awaitable<std::expected<quic::BidiStream, OpenStreamError>>
open_webtransport_bidi_stream(quic::Connection connection, VarInt session_id,
                              std::chrono::steady_clock::duration open_limit) {
  auto stream = co_await with_timeout(connection.open_bi(), open_limit);
  if (!stream) co_return std::unexpected(OpenStreamError::timeout());
  if (!*stream) co_return std::unexpected(OpenStreamError::connection(stream->error()));
  std::vector<std::uint8_t> header;
  auto r = Frame{Frame::WebTransportBidiStream{session_id}}.encode(header);
  if (!r) co_return std::unexpected(OpenStreamError::bounds(r.error()));
  auto written = co_await (*stream)->send.write_all(Bytes::from_vector(std::move(header)));
  if (!written) co_return std::unexpected(OpenStreamError::write(written.error()));
  co_return std::move(**stream);
}

}  // namespace ruvo_common::h3::bi_streams
