/*
 * Server side of the "h3" mode. H3Mode keeps a server-wide H3Config, and make_h3_handler copies it
 * into each new H3Handler, so an "h3_settings" command only affects connections made after it. Per
 * connection, on_connected opens the server's control stream and, if configured, the QPACK
 * streams. on_uni_stream routes each client unidirectional stream by its type, and on_bidi_stream
 * reads a request stream's first frame and passes it to on_request, on_extended_connect or
 * on_webtransport_bidi. Client bytes are recorded in the session through RecordedStream, while
 * findings and faults collect in record_, which "h3_record" returns.
 */
#include "h3_handler.hpp"

#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/frame.hpp>

namespace vesk_test_server {

using h3::Frame;
using h3::FrameErrorKind;
using h3::H3ErrorCode;
using h3::number;

namespace {

// RFC 9114 codes this server uses beyond the client's set.
constexpr std::uint64_t kH3MessageError = 0x10E;

// Every failed control reply has this shape; successful replies carry "ok": true instead.
json fail(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

// Pairs a JSON key with the Settings member it names. kSettingsFields is the one table that both
// settings_json and settings_from_json walk, so a setting added there can be both reported and
// set.
struct SettingsField {
  const char* name;
  std::uint64_t h3::Settings::*member;
};
constexpr SettingsField kSettingsFields[] = {
    {"qpack_max_table_capacity", &h3::Settings::qpack_max_table_capacity},
    {"max_field_section_size", &h3::Settings::max_field_section_size},
    {"qpack_blocked_streams", &h3::Settings::qpack_blocked_streams},
    {"enable_connect_protocol", &h3::Settings::enable_connect_protocol},
    {"h3_datagram", &h3::Settings::h3_datagram},
    {"h3_datagram_draft4", &h3::Settings::h3_datagram_draft4},
    {"enable_webtransport_draft4", &h3::Settings::enable_webtransport_draft4},
    {"webtransport_max_sessions", &h3::Settings::webtransport_max_sessions},
};

// Values go through to_hex so arbitrary header bytes survive JSON. Pseudo-headers become an object
// keyed by name; regular fields become an array of [name, value] pairs, which keeps their order
// and any repeated names.
json section_json(const h3::FieldSection& s) {
  json pseudo = json::object();
  for (auto [name, value] : s.pseudo) pseudo[std::string(name)] = to_hex(value);
  json fields = json::array();
  for (const auto& [name, value] : s.headers) fields.push_back({name, to_hex(value)});
  return {{"pseudo", pseudo}, {"headers", fields}};
}

}  // namespace

// Writes every entry of the table, zeros included.
json settings_json(const h3::Settings& s) {
  json j = json::object();
  for (const auto& f : kSettingsFields) j[f.name] = s.*f.member;
  return j;
}

// Applies only the keys present in `j` on top of `base`, so {"h3_datagram": 0} changes that one
// field. It stops at the first bad key: an unknown name, a value that is not an unsigned integer
// (negative, fractional, string), or one above VarInt::kMax. `base` is taken by value, so the
// caller's settings are untouched on failure.
[[nodiscard]] std::expected<h3::Settings, std::string> settings_from_json(h3::Settings base,
                                                                          const json& j) {
  if (!j.is_object()) return std::unexpected("settings must be an object");
  for (const auto& [key, value] : j.items()) {
    const SettingsField* field = nullptr;
    for (const auto& f : kSettingsFields) {
      if (key == f.name) field = &f;
    }
    if (!field) return std::unexpected("unknown setting " + key);
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > ruvo_common::VarInt::kMax) {
      return std::unexpected("bad value for " + key);
    }
    base.*field->member = value.get<std::uint64_t>();
  }
  return base;
}

// ---- RecordedStream ----

asio::awaitable<std::expected<std::optional<Bytes>, quic::StreamError>> RecordedStream::read_chunk(
    std::size_t max) {
  // Records as a side effect and returns the result unchanged. A reset records the end with the
  // reset code, other errors record nothing, a chunk records its bytes, and an empty optional (the
  // clean end of the stream) records the end without a code.
  auto r = co_await stream_.read_chunk(max);
  if (!r) {
    if (r.error().kind() == quic::StreamErrorKind::Reset) {
      session_->record_stream_end(stream_.id(), r.error().code());
    }
  } else if (*r) {
    session_->record_stream_data(stream_.id(), **r);
  } else {
    session_->record_stream_end(stream_.id(), std::nullopt);
  }
  co_return r;
}

asio::awaitable<void> RecordedStream::drain() {
  for (;;) {
    // SIZE_MAX takes whatever chunk is available; the loop ends on the stream's end or on any
    // error.
    auto r = co_await read_chunk(SIZE_MAX);
    if (!r || !*r) co_return;
  }
}

// ---- H3Mode ----

asio::awaitable<std::optional<json>> H3Mode::on_control(ServerContext&, const json& cmd) {
  // Returning nullopt means the command is not handled here.
  if (cmd.value("cmd", std::string()) != "h3_settings") co_return std::nullopt;
  // Changes are built on a copy, so a command that fails halfway leaves config_ exactly as it was.
  H3Config next = config_;
  // The reset is applied first, so "settings" or "raw" in the same command are layered on the
  // defaults.
  if (cmd.value("reset", false)) next = H3Config{};
  if (cmd.contains("settings")) {
    auto s = settings_from_json(next.settings, cmd["settings"]);
    if (!s) co_return fail(s.error());
    next.settings = *s;
    // New settings drop earlier raw bytes so a SETTINGS frame is sent again. "raw" is handled
    // after this, so raw bytes given in the same command still win.
    next.control_raw.reset();
  }
  if (cmd.contains("raw")) {
    auto raw = cmd["raw"].is_string() ? from_hex(cmd["raw"].get<std::string>()) : std::nullopt;
    if (!raw) co_return fail("bad hex");
    next.control_raw = *raw;
  }
  if (cmd.contains("qpack_streams")) next.qpack_streams = cmd.value("qpack_streams", true);
  config_ = std::move(next);
  co_return json{{"ok", true}, {"settings", settings_json(config_.settings)}};
}

std::unique_ptr<ConnectionHandler> make_h3_handler(ServerContext& ctx) {
  // Any other mode state, or none, gives a handler with the default config. The config is copied,
  // so later commands do not change this connection.
  auto* mode = dynamic_cast<H3Mode*>(ctx.mode_state.get());
  return std::make_unique<H3Handler>(mode ? mode->config() : H3Config{});
}

// ---- H3Handler ----

void H3Handler::note_error(std::string text) { record_["errors"].push_back(std::move(text)); }

asio::awaitable<void> H3Handler::on_connected(Session& session) {
  // Holding the shared pointer keeps the session alive across the suspensions below; the other
  // coroutines do the same.
  auto self = session.shared_from_this();
  auto& conn = session.conn();
  auto control = co_await conn.open_uni();
  // If the control stream cannot be opened, nothing is sent and no QPACK streams are opened
  // either.
  if (!control) co_return;
  control_ = std::move(*control);
  std::vector<std::uint8_t> head;
  // The stream type and then either the raw bytes or the encoded SETTINGS frame are written in a
  // single write_all.
  h3::to_varint(h3::StreamType::Control).encode(head);
  if (config_.control_raw) {
    head.insert(head.end(), config_.control_raw->begin(), config_.control_raw->end());
  } else {
    (void)Frame{config_.settings}.encode(head);
  }
  if (!co_await control_.write_all(Bytes::from_vector(std::move(head)))) co_return;
  if (!config_.qpack_streams) co_return;
  // Encoder first, then decoder, each carrying only its type varint. Each is kept in
  // qpack_streams_, and the loop stops at the first failure.
  for (auto type : {h3::StreamType::QpackEncoder, h3::StreamType::QpackDecoder}) {
    auto s = co_await conn.open_uni();
    if (!s) co_return;
    std::vector<std::uint8_t> t;
    h3::to_varint(type).encode(t);
    if (!co_await s->write_all(Bytes::from_vector(std::move(t)))) co_return;
    qpack_streams_.push_back(std::move(*s));
  }
}

asio::awaitable<void> H3Handler::on_uni_stream(Session& session, quic::RecvStream stream) {
  auto self = session.shared_from_this();
  RecordedStream recv(self, std::move(stream));
  // The type is read through RecordedStream, so its bytes are recorded too; a stream that ends or
  // fails before a full varint is dropped silently.
  auto type = co_await h3::read_var_int(recv);
  if (!type) co_return;
  record_["uni_streams"].push_back({{"stream", recv.id()}, {"type", *type}});
  switch (*type) {
    case number(h3::StreamType::Control):
      if (client_control_seen_) {
        note_error("second control stream");
        session.conn().close(number(H3ErrorCode::H3_STREAM_CREATION_ERROR),
                             "multiple control streams");
        co_return;
      }
      client_control_seen_ = true;
      // Awaited inline, so this coroutine lasts as long as the client's control stream.
      co_await read_control_stream(self, H3FrameReader(std::move(recv)));
      co_return;
    case number(h3::StreamType::Push):
      note_error("push stream from a client");
      session.conn().close(number(H3ErrorCode::H3_STREAM_CREATION_ERROR),
                           "clients must not open push streams");
      co_return;
    case number(h3::StreamType::QpackEncoder):
    case number(h3::StreamType::QpackDecoder):
      // With a table capacity of 0 nothing of interest comes here; keep what does.
      co_await recv.drain();
      co_return;
    // On a WebTransport unidirectional stream, the session id varint follows the type.
    case number(h3::StreamType::WebTransportUni): {
      auto session_id = co_await h3::read_var_int(recv);
      if (!session_id) co_return;
      co_await on_webtransport_uni(session, *session_id, std::move(recv));
      co_return;
    }
    // Unknown types get a stop-sending with H3_STREAM_CREATION_ERROR; the connection stays up.
    default:
      (void)recv.stream().stop(number(H3ErrorCode::H3_STREAM_CREATION_ERROR));
      co_return;
  }
}

asio::awaitable<void> H3Handler::read_control_stream(std::shared_ptr<Session> session,
                                                     H3FrameReader reader) {
  auto& conn = session->conn();
  auto first = co_await reader.read();
  // Three ways to fail: the stream ended (!first), the frame could not be parsed (!*first), or the
  // first frame was something other than SETTINGS.
  if (!first || !*first || !(*first)->is<h3::Settings>()) {
    const std::string what = !first    ? "end of stream"
                             : !*first ? first->error().text()
                                       : (*first)->debug();
    note_error("control stream began with " + what);
    // Only a parse error of kind Settings maps to H3_SETTINGS_ERROR; an early end or any other
    // frame maps to H3_MISSING_SETTINGS.
    if (first && !*first && first->error().kind() == FrameErrorKind::Settings) {
      conn.close(number(H3ErrorCode::H3_SETTINGS_ERROR), "invalid settings");
    } else {
      conn.close(number(H3ErrorCode::H3_MISSING_SETTINGS), "first frame must be settings");
    }
    co_return;
  }
  record_["client_settings"] = settings_json((*first)->as<h3::Settings>());
  for (;;) {
    auto next = co_await reader.read();
    // A set close reason means the whole connection is going, so the stream's end is not a fault
    // of its own.
    if (!next && conn.close_reason()) co_return;  // the connection ended, not the stream
    if (!next) {
      note_error("control stream closed");
      conn.close(number(H3ErrorCode::H3_CLOSED_CRITICAL_STREAM), "control stream closed");
      co_return;
    }
    if (!*next) {
      if (next->error().kind() == FrameErrorKind::UnknownFrame) {
        // GOAWAY, MAX_PUSH_ID and unknown types: allowed here, and nothing to act on.
        record_["control_frames"].push_back(next->error().debug());
        continue;
      }
      note_error("control stream: " + next->error().text());
      // A frame cut off by the stream's end counts as closing the critical stream; any other
      // malformed frame is H3_FRAME_ERROR.
      conn.close(number(next->error().kind() == FrameErrorKind::Incomplete
                            ? H3ErrorCode::H3_CLOSED_CRITICAL_STREAM
                            : H3ErrorCode::H3_FRAME_ERROR),
                 "bad frame on the control stream");
      co_return;
    }
    record_["control_frames"].push_back((*next)->debug());
    // Reserved frames are recorded and skipped. Any other parsed frame, such as DATA, HEADERS or a
    // second SETTINGS, closes the connection.
    if ((*next)->is<Frame::Reserved>()) continue;
    note_error("forbidden frame on the control stream: " + (*next)->debug());
    conn.close(number(H3ErrorCode::H3_FRAME_UNEXPECTED), "forbidden frame on the control stream");
    co_return;
  }
}

asio::awaitable<void> H3Handler::on_bidi_stream(Session& session, quic::BidiStream stream) {
  auto self = session.shared_from_this();
  // The id is taken before stream.recv is moved into the reader.
  const std::int64_t id = stream.recv.id();
  H3FrameReader reader(RecordedStream(self, std::move(stream.recv)));
  for (;;) {
    auto first = co_await reader.read();
    // The loop repeats only while skipping Reserved frames ahead of the first meaningful frame.
    if (first && *first && (*first)->is<Frame::Reserved>()) continue;
    if (first && *first && (*first)->is<Frame::Headers>()) {
      H3Request request{id, std::move((*first)->as<Frame::Headers>()), std::move(stream.send),
                        std::move(reader)};
      record_request(id, request.headers);
      const auto& p = request.headers.pseudo;
      // Extended CONNECT needs both CONNECT and ":protocol". A ":protocol" on another method goes
      // to on_request, which rejects it as malformed.
      if (p.method == "CONNECT" && p.protocol) {
        co_await on_extended_connect(session, std::move(request));
      } else {
        co_await on_request(session, std::move(request));
      }
      co_return;
    }
    if (first && *first && (*first)->is<Frame::WebTransportBidiStream>()) {
      const std::uint64_t sid = (*first)->as<Frame::WebTransportBidiStream>().session_id.value();
      co_await on_webtransport_bidi(session, sid, std::move(stream.send),
                                    std::move(reader).into_stream());
      co_return;
    }
    const std::string what = !first    ? "end of stream"
                             : !*first ? first->error().text()
                                       : (*first)->debug();
    note_error("request stream " + std::to_string(id) + " began with " + what);
    const bool incomplete =
        !first || (!*first && first->error().kind() == FrameErrorKind::Incomplete);
    // An early end or a truncated frame gives H3_REQUEST_INCOMPLETE, another parse error gives
    // H3_FRAME_ERROR, and a well-formed but wrong frame (e.g. DATA first) gives
    // H3_FRAME_UNEXPECTED. Both directions are closed with the same code.
    const std::uint64_t code = incomplete ? number(H3ErrorCode::H3_REQUEST_INCOMPLETE)
                               : !*first  ? number(H3ErrorCode::H3_FRAME_ERROR)
                                          : number(H3ErrorCode::H3_FRAME_UNEXPECTED);
    (void)reader.stream().stream().stop(code);
    (void)stream.send.reset(code);
    co_return;
  }
}

void H3Handler::record_request(std::int64_t stream, const h3::FieldSection& headers) {
  json r = section_json(headers);
  r["stream"] = stream;
  record_["requests"].push_back(std::move(r));
}

asio::awaitable<void> H3Handler::on_request(Session& session, H3Request request) {
  auto self = session.shared_from_this();
  const auto& p = request.headers.pseudo;
  // Malformed means missing :method, :scheme or :path, or carrying :status or :protocol. Both
  // directions are then closed with H3_MESSAGE_ERROR.
  if (!p.method || !p.scheme || !p.path || p.status || p.protocol) {
    note_error("malformed request on stream " + std::to_string(request.stream_id));
    (void)request.reader.stream().stream().stop(kH3MessageError);
    (void)request.send.reset(kH3MessageError);
    co_return;
  }
  if (*p.method == "GET" || *p.method == "HEAD") {
    // E.g. "GET /x" gives "vesk-test-server: GET /x\n", 25 bytes, so content-length is "25".
    std::string body = "vesk-test-server: " + *p.method + " " + *p.path + "\n";
    const std::string length = std::to_string(body.size());
    // The length is taken before the body is cleared, so HEAD advertises the GET length and sends
    // no DATA frame.
    if (*p.method == "HEAD") body.clear();
    // Named, not braced in the call: g++ 12 cannot put that list into a coroutine frame.
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("content-type", "text/plain");
    fields.emplace_back("content-length", length);
    co_await respond(request.send, "200", std::move(fields), std::move(body));
  } else {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("allow", "GET, HEAD");
    co_await respond(request.send, "405", std::move(fields), {});
  }
  // The rest of the request (a body, trailers) is read and recorded but not used.
  for (;;) {
    auto f = co_await request.reader.read();
    // An empty result is the stream's end; the frames read until then are only recorded by
    // RecordedStream.
    if (!f) co_return;
    if (!*f) {
      note_error("request stream " + std::to_string(request.stream_id) + ": " + f->error().text());
      co_return;
    }
  }
}

asio::awaitable<void> H3Handler::on_extended_connect(Session& session, H3Request request) {
  auto self = session.shared_from_this();
  // Answers 501 with no fields and no body, then asks the client to stop sending with H3_NO_ERROR.
  co_await respond(request.send, "501", {}, {});
  (void)request.reader.stream().stream().stop(number(H3ErrorCode::H3_NO_ERROR));
}

asio::awaitable<void> H3Handler::on_webtransport_bidi(Session& session, std::uint64_t session_id,
                                                      quic::SendStream send, RecordedStream recv) {
  auto self = session.shared_from_this();
  // No WebTransport sessions exist in this handler, so every such stream is refused in both
  // directions with H3_REQUEST_REJECTED.
  note_error("webtransport stream for session " + std::to_string(session_id) +
             " without a session");
  (void)recv.stream().stop(number(H3ErrorCode::H3_REQUEST_REJECTED));
  (void)send.reset(number(H3ErrorCode::H3_REQUEST_REJECTED));
  co_return;
}

asio::awaitable<void> H3Handler::on_webtransport_uni(Session& session, std::uint64_t,
                                                     RecordedStream stream) {
  auto self = session.shared_from_this();
  // Drained so that everything the client sends is still recorded.
  co_await stream.drain();
}

void H3Handler::on_datagram(Session&, Bytes) {}  // recorded by the session

// HEADERS and the optional DATA frame are encoded into one buffer and written at once. The result
// is true only when both the write and the finish succeed.
asio::awaitable<bool> H3Handler::respond(quic::SendStream& send, std::string status,
                                         std::vector<std::pair<std::string, std::string>> fields,
                                         std::string body) {
  h3::FieldSection headers;
  headers.pseudo.status = std::move(status);
  for (auto& [name, value] : fields) (void)headers.headers.add(std::move(name), std::move(value));
  std::vector<std::uint8_t> wire;
  (void)Frame{std::move(headers)}.encode(wire);
  if (!body.empty()) (void)Frame{Frame::Data{Bytes::copy_from(body)}}.encode(wire);
  if (!co_await send.write_all(Bytes::from_vector(std::move(wire)))) co_return false;
  co_return send.finish().has_value();
}

asio::awaitable<std::optional<json>> H3Handler::on_control(Session& session, const json& cmd) {
  auto self = session.shared_from_this();
  const std::string name = cmd.value("cmd", std::string());
  if (name == "h3_record") {
    // A copy of record_ plus "ok", so the reply never changes the record.
    json r = record_;
    r["ok"] = true;
    co_return r;
  }
  // Lets tests inject arbitrary bytes on the server's control stream after the opening SETTINGS.
  // The hex is checked before the stream's presence.
  if (name == "h3_control_send") {
    auto data = cmd.contains("data") && cmd["data"].is_string()
                    ? from_hex(cmd["data"].get<std::string>())
                    : std::nullopt;
    if (!data) co_return fail("bad hex");
    // control_ stays empty when on_connected could not open it.
    if (!control_) co_return fail("no control stream");
    auto w = co_await control_.write_all(Bytes::copy_from(*data));
    if (!w) co_return fail(w.error().text());
    co_return json{{"ok", true}};
  }
  if (name == "h3_control_finish") {
    if (!control_) co_return fail("no control stream");
    // Ends the server's control stream, so tests can watch how the client reacts.
    auto f = control_.finish();
    if (!f) co_return fail(f.error().text());
    co_return json{{"ok", true}};
  }
  co_return std::nullopt;
}

}  // namespace vesk_test_server
