// The bidirectional streams a server opens towards this client, and the pieces of a WebTransport
// request handler: classify_request (is it a WebTransport CONNECT we can take?), the replies
// (send_response, reply_with_status, reply_ok).
//
// reject_all_bidi_streams answers every server-opened bidirectional stream, each in a task of
// its own:
//   first frame unreadable or missing   -> ERROR "failed reading a full frame in h3 request
//                                          stream"; stop 0x10D, finish
//   WEBTRANSPORT_STREAM, our session    -> reset 0x10B (the client takes no such streams)
//   WEBTRANSPORT_STREAM, another session -> WARN "webtransport request for invalid session id";
//                                          reset 0x10B
//   HEADERS                             -> ":status" 421, or the classifier's 400 / 501
//   anything else                       -> ERROR "did not receive an initial headers frame on
//                                          new request"; stop 0x10D, finish
// A stream whose first frame does not come within the first-frame limit is treated as one
// whose first frame is missing.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <ruvo_common/h3/frame_reader.hpp>
#include <ruvo_common/h3/header_map.hpp>
#include <ruvo_common/h3/open_stream_error.hpp>
#include <ruvo_common/h3/pseudo_headers.hpp>
#include <ruvo_common/h3/recv_chunks.hpp>
#include <ruvo_common/h3/request.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/quic/error.hpp>
#include <ruvo_common/semver.hpp>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace ruvo_common::h3::bi_streams {

struct RequestClass {
  struct NotWebTransport {
    friend bool operator==(const NotWebTransport&, const NotWebTransport&) = default;
  };
  struct Respond {
    std::string status;
    friend bool operator==(const Respond&, const Respond&) = default;
  };
  struct Accept {
    std::optional<std::string> uid;
    semver::Version version;
    bool draft02 = false;
    request::ApiVersion api_version = request::ApiVersion::V2;
    friend bool operator==(const Accept&, const Accept&) = default;
  };
  std::variant<NotWebTransport, Respond, Accept> value;
  friend bool operator==(const RequestClass&, const RequestClass&) = default;
};

// Decides what a request on a new bidirectional stream gets:
//   not CONNECT/https/webtransport with a :path   -> NotWebTransport (":authority" not looked at)
//   query unreadable, version not semver          -> Respond "400"
//   unknown api-version, or one not in supported  -> Respond "501"
//   otherwise                                     -> Accept
// Without "api-version" the version is V2 when the client version's major is not 0, else V1.
RequestClass classify_request(const PseudoHeaders& pseudo, const HeaderMap& headers,
                              std::span<const request::ApiVersion> supported);

// Writes one HEADERS frame with these fields.
[[nodiscard]] asio::awaitable<std::expected<void, quic::StreamError>> send_response(
    quic::SendStream& send, PseudoHeaders pseudo, HeaderMap headers);

// Answers with a bare ":status" (a failure to send is ignored), stops the receive side with
// 0x100 and finishes the send side.
asio::awaitable<void> reply_with_status(quic::BidiStream& stream, std::string status);

// The acceptance path of a handler that holds no session yet: replies "200" (with
// "sec-webtransport-http3-draft: draft02" when asked for draft 02) and spawns the reader of
// the rest of the request stream, which closes the connection with 0x100 "webtransport session
// was closed" when that stream ends or carries a forbidden frame. The new session's id, or
// nothing when the reply could not be sent (the connection is then closed with 0x10D "failed
// sending reply").
asio::awaitable<std::optional<VarInt>> reply_ok(quic::Connection connection, quic::SendStream& send,
                                                FrameReader<RecvChunks> reader, bool draft02);

// Handles one server-opened bidirectional stream (see the table at the top). `supported` is
// empty for a client, which holds its session already.
asio::awaitable<void> accept_webtransport_bidi_stream(
    quic::Connection connection, quic::BidiStream stream, VarInt session_id,
    std::vector<request::ApiVersion> supported,
    std::chrono::steady_clock::duration first_frame_limit);

struct BidiOptions {
  // How long a server-opened stream may take to deliver its first frame.
  std::chrono::steady_clock::duration first_frame_limit = std::chrono::seconds(10);
};

// Task body: answers the server's bidirectional streams until the connection closes.
asio::awaitable<void> reject_all_bidi_streams(quic::Connection connection, VarInt session_id,
                                              BidiOptions options = {});

// Opens a WebTransport bidirectional stream of the session (the room stream): a new stream,
// waited for at most `open_limit` (Timeout "deadline has elapsed"), whose first bytes are the
// frame WEBTRANSPORT_STREAM(session id), 0x41 and the id as VarInts.
[[nodiscard]] asio::awaitable<std::expected<quic::BidiStream, OpenStreamError>>
open_webtransport_bidi_stream(
    quic::Connection connection, VarInt session_id,
    std::chrono::steady_clock::duration open_limit = std::chrono::seconds(1));

}  // namespace ruvo_common::h3::bi_streams
