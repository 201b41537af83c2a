/*
 * Runs the WebTransport side of the test server on one connection, driven by a process-wide script
 * that webtransport_server_command edits and that each connection and each CONNECT copies when it
 * reaches that step, so edits only affect later steps. Incoming streams are sorted by their first
 * varint or frame: client control streams are parsed for SETTINGS, request streams get a scripted
 * CONNECT reply, and WebTransport streams and datagrams whose session id matches the accepted
 * session go to the delegate. Everything else is recorded on the Session. Send streams with no
 * other owner are parked in kept_ so they stay open.
 */
#include "webtransport.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <ruvo_common/h3/bi_streams.hpp>
#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/frame_parser.hpp>
#include <ruvo_common/h3/settings.hpp>
#include <ruvo_common/timeout.hpp>
#include <ruvo_common/varint.hpp>

namespace vesk_test_server {

namespace h3 = ruvo_common::h3;
using ruvo_common::VarInt;
using ruvo_common::with_timeout;
using namespace std::chrono_literals;

namespace {

// One field per wt_config key; a default-built value is exactly what wt_config_reset restores. An
// empty `control` means the server sends its own SETTINGS frame.
struct WtConfig {
  std::string settings = "default";
  std::optional<std::string> control;  // raw bytes after the stream type
  std::string control_after;
  bool control_fin = false;
  std::string reply = "200";
  std::uint64_t reply_delay_ms = 0;
  std::string after_reply;
  bool end_after_reply = false;
  std::uint64_t close_code = 0;
  std::string close_reason;
  std::string close_at;
};

WtConfig& config() {
  static WtConfig c;  // the server is single-threaded
  return c;
}

json fail(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

std::string bytes_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// QUIC variable-length encoding of n, used for stream types, frame types and session ids written
// by hand.
std::string varint_bytes(std::uint64_t n) {
  std::vector<std::uint8_t> out;
  VarInt::from_checked(n).encode(out);
  return bytes_of(out);
}

// Always advertises extended CONNECT and WebTransport with up to 16 sessions; the two datagram
// settings are added only when `datagrams` is set, which on_connected passes unless "settings" is
// "no_datagrams".
h3::Settings server_settings(bool datagrams) {
  h3::Settings s;
  s.enable_connect_protocol = 1;
  s.enable_webtransport_draft4 = 1;
  s.webtransport_max_sessions = 16;
  if (datagrams) {
    s.h3_datagram = 1;
    s.h3_datagram_draft4 = 1;
  }
  return s;
}

std::string frame_bytes(h3::Frame frame) {
  std::vector<std::uint8_t> out;
  (void)frame.encode(out);
  return bytes_of(out);
}

// A nullopt status builds a HEADERS frame with no :status at all, which is what the "no_status"
// reply sends; any other string is sent as given, so a reply such as "404" lands here unchanged.
std::string status_reply(std::optional<std::string> status) {
  h3::FieldSection s;
  s.pseudo.status = std::move(status);
  (void)s.headers.add("server", "vesk-test-server");
  return frame_bytes(h3::Frame{std::move(s)});
}

// Zero returns at once without creating a timer, so the default reply_delay_ms adds no wait.
asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  if (ms == 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Pseudo-headers become an object keyed by name, while ordinary headers stay an ordered array of
// [name, value] pairs, so duplicates and their order survive into the event.
json section_json(const h3::FieldSection& s) {
  json pseudo = json::object();
  for (auto [name, value] : s.pseudo) pseudo[std::string(name)] = std::string(value);
  json headers = json::array();
  for (auto& [n, v] : s.headers) headers.push_back({n, v});
  return {{"pseudo", pseudo}, {"headers", headers}};
}

// Reads one varint off the stream, recording its bytes.
asio::awaitable<std::optional<std::uint64_t>> read_varint(Session& session, quic::RecvStream& s,
                                                          std::string& raw) {
  // Eight bytes is the longest varint. need starts at 1 and is reset from the first byte, so only
  // the rest of the varint is asked for and no byte past it is consumed; a first byte of 0x40
  // gives need 2, so one more byte is read.
  std::uint8_t buf[8];
  std::size_t have = 0, need = 1;
  while (have < need) {
    auto chunk = co_await s.read_chunk(need - have);
    // An error or end of stream before the varint is complete gives nullopt; any bytes already
    // read have been recorded.
    if (!chunk || !*chunk) co_return std::nullopt;
    session.record_stream_data(s.id(), **chunk);
    for (auto b : **chunk) buf[have++] = b;
    raw.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
    need = VarInt::length_from_first_byte(buf[0]);
  }
  co_return VarInt::decode(std::span(buf, have))->value;
}

// Records the rest of a client stream up to its end or reset.
asio::awaitable<void> record_rest(Session& session, quic::RecvStream& s) {
  for (;;) {
    auto chunk = co_await s.read_chunk();
    if (!chunk) {
      // Only a reset records an end, with its code; any other error leaves the stream's end
      // unrecorded.
      if (chunk.error().kind() == quic::StreamErrorKind::Reset) {
        session.record_stream_end(s.id(), chunk.error().code());
      }
      co_return;
    }
    // An empty chunk is the stream's clean end, recorded below with no code.
    if (!*chunk) break;
    session.record_stream_data(s.id(), **chunk);
  }
  session.record_stream_end(s.id(), std::nullopt);
}

// Reads frames off a stream through a bounded parser, recording the bytes.
asio::awaitable<std::optional<h3::FrameResult>> read_frame(Session& session, quic::RecvStream& s,
                                                           h3::FrameParser& parser,
                                                           std::string& raw) {
  for (;;) {
    // Reading at most what the parser still wants keeps bytes after the frame on the stream, so
    // callers can hand the stream on positioned right after it.
    std::size_t want = parser.wanted();
    if (want == 0) co_return parser.finish();
    auto chunk = co_await s.read_chunk(want);
    // On end or error the parser is finished with whatever it holds, so a truncated frame comes
    // back as the parser's result rather than nullopt.
    if (!chunk || !*chunk) co_return parser.finish();
    session.record_stream_data(s.id(), **chunk);
    raw.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
    if (auto r = parser.push(std::move(**chunk))) co_return r;
  }
}

// Per-connection state: the accepted session id, its request stream's send side, the client's
// settings and datagram counters, all read back by wt_state.
class WebTransportHandler final : public ConnectionHandler {
 public:
  WebTransportHandler(ServerContext& ctx, std::shared_ptr<WebTransportDelegate> delegate)
      : ctx_(ctx), delegate_(std::move(delegate)) {}

  void on_closed(Session& session) override {
    if (delegate_) delegate_->on_closed(session);
  }

  asio::awaitable<void> on_connected(Session& session) override {
    // Holding the Session's shared pointer keeps it alive across every suspension of this
    // coroutine.
    auto self = session.shared_from_this();
    const WtConfig cfg = config();
    // Closing here happens before any control stream is opened.
    if (cfg.close_at == "connected") {
      session.conn().close(cfg.close_code, cfg.close_reason);
      co_return;
    }
    if (cfg.settings == "none") co_return;
    auto send = co_await session.conn().open_uni();
    if (!send) co_return;
    // A control stream is its type varint, then either the scripted raw bytes or a SETTINGS frame,
    // then control_after, all in one write.
    std::string bytes = varint_bytes(h3::number(h3::StreamType::Control));
    if (cfg.control) {
      bytes += *cfg.control;
    } else {
      bytes += frame_bytes(h3::Frame{server_settings(cfg.settings != "no_datagrams")});
    }
    bytes += cfg.control_after;
    (void)co_await send->write_all(Bytes::copy_from(bytes));
    if (cfg.control_fin) (void)send->finish();
    // Parked even when finished, so the stream is never released while the connection lives.
    kept_.push_back(std::move(*send));
  }

  asio::awaitable<void> on_uni_stream(Session& session, quic::RecvStream stream) override {
    auto self = session.shared_from_this();
    std::string raw;
    auto type = co_await read_varint(session, stream, raw);
    // With no readable type there is nothing to classify; record_rest only notes how the stream
    // ended.
    if (!type) co_return co_await record_rest(session, stream);
    if (*type == h3::number(h3::StreamType::Control)) {
      h3::FrameParser parser;
      auto first = co_await read_frame(session, stream, parser, raw);
      json ev{{"event", "wt_client_settings"}, {"conn", session.id()}, {"raw", to_hex(raw)}};
      // Only a SETTINGS first frame updates client_settings_ and adds "datagrams"; otherwise the
      // event carries just the raw bytes. A later control stream overwrites earlier settings.
      if (first && *first && (*first)->is<h3::Settings>()) {
        const auto& s = (*first)->as<h3::Settings>();
        client_settings_ = {
            {"raw", to_hex(raw)}, {"datagrams", s.datagrams_enabled()}, {"debug", s.debug()}};
        ev["datagrams"] = s.datagrams_enabled();
      }
      ctx_.emit(ev);
    } else if (*type == h3::number(h3::StreamType::WebTransportUni)) {
      auto sid = co_await read_varint(session, stream, raw);
      ctx_.emit({{"event", "wt_client_stream"},
                 {"conn", session.id()},
                 {"stream", stream.id()},
                 {"kind", "uni"},
                 {"session", sid ? json(*sid) : json(nullptr)}});
      // Only a stream naming the accepted session reaches the delegate, standing right after its
      // header; all others are recorded to their end.
      if (delegate_ && sid && session_id_ && *sid == *session_id_) {
        co_return co_await delegate_->on_session_uni(session, *sid, std::move(stream));
      }
    }
    co_await record_rest(session, stream);
  }

  asio::awaitable<void> on_bidi_stream(Session& session, quic::BidiStream stream) override {
    auto self = session.shared_from_this();
    auto& conn = session.conn();
    const std::int64_t id = stream.recv.id();
    h3::FrameParser parser;
    std::string raw;
    auto first = co_await read_frame(session, stream.recv, parser, raw);
    // No parsable first frame: the send side is kept open and the rest is recorded.
    if (!first || !*first) {
      kept_.push_back(std::move(stream.send));
      co_return co_await record_rest(session, stream.recv);
    }
    // A bidi stream opens either with the WebTransport stream signal carrying a session id or with
    // a request's HEADERS.
    if ((*first)->is<h3::Frame::WebTransportBidiStream>()) {
      ctx_.emit(
          {{"event", "wt_client_stream"},
           {"conn", session.id()},
           {"stream", id},
           {"kind", "bidi"},
           {"session", (*first)->as<h3::Frame::WebTransportBidiStream>().session_id.value()}});
      const std::uint64_t sid =
          (*first)->as<h3::Frame::WebTransportBidiStream>().session_id.value();
      if (delegate_ && session_id_ && sid == *session_id_) {
        co_return co_await delegate_->on_session_bidi(session, sid, std::move(stream));
      }
      kept_.push_back(std::move(stream.send));
      co_return co_await record_rest(session, stream.recv);
    }
    if (!(*first)->is<h3::Frame::Headers>()) {
      kept_.push_back(std::move(stream.send));
      co_return co_await record_rest(session, stream.recv);
    }
    const auto& section = (*first)->as<h3::Frame::Headers>();
    json ev = section_json(section);
    ev["event"] = "wt_connect";
    ev["conn"] = session.id();
    ev["stream"] = id;
    ev["raw"] = to_hex(raw);
    ctx_.emit(ev);

    // Read again here rather than at connection start, so a wt_config sent between connecting and
    // the CONNECT still applies; the delegate's reply overrides "reply" for this connection only.
    WtConfig cfg = config();
    if (delegate_) {
      if (auto reply = delegate_->connect_reply(session)) cfg.reply = *reply;
    }
    // The connection is closed without any reply on the request stream.
    if (cfg.close_at == "connect" || cfg.reply == "close") {
      conn.close(cfg.close_code, cfg.close_reason);
      co_return;
    }
    co_await sleep_ms(cfg.reply_delay_ms);
    std::string reply;
    bool accepted = false;
    bool draft02 = false;
    // Both API versions are allowed. An Accept is answered by reply_ok below, a Respond with the
    // status the library chose, and anything else with 421.
    if (cfg.reply == "200") {
      const h3::request::ApiVersion both[] = {h3::request::ApiVersion::V1,
                                              h3::request::ApiVersion::V2};
      auto cls = h3::bi_streams::classify_request(section.pseudo, section.headers, both);
      if (auto* a = std::get_if<h3::bi_streams::RequestClass::Accept>(&cls.value)) {
        accepted = true;  // answered by reply_ok below
        draft02 = a->draft02;
      } else if (auto* r = std::get_if<h3::bi_streams::RequestClass::Respond>(&cls.value)) {
        reply = status_reply(r->status);
      } else {
        reply = status_reply("421");
      }
    } else if (cfg.reply == "no_status") {
      reply = status_reply(std::nullopt);
    } else if (cfg.reply == "data_first") {
      reply = frame_bytes(h3::Frame{h3::Frame::Data{Bytes::copy_from("x")}});
    } else if (cfg.reply == "huge_frame") {
      // Announces a HEADERS frame of the largest varint length but sends only three payload bytes
      // after it.
      reply = varint_bytes(h3::number(h3::FrameType::HEADERS)) + varint_bytes(VarInt::kMax) + "xyz";
    } else if (cfg.reply == "end_stream" || cfg.reply == "none") {
    } else {
      reply = status_reply(cfg.reply);
    }
    if (!reply.empty()) (void)co_await stream.send.write_all(Bytes::copy_from(reply));
    if (accepted) {
      // The acceptance path of the library: the 200, then the reader of the request's tail,
      // which ends the connection when the client ends its session stream.
      auto sid = co_await h3::bi_streams::reply_ok(
          conn, stream.send,
          h3::FrameReader<h3::RecvChunks>(h3::RecvChunks(std::move(stream.recv))), draft02);
      // Without a session id from reply_ok no session is recorded and nothing more is sent.
      if (!sid) co_return;
      // The only place session_id_ is set; a later accepted CONNECT on this connection replaces
      // it.
      session_id_ = sid->value();
      ctx_.emit({{"event", "wt_session"}, {"conn", session.id()}, {"session", *session_id_}});
      if (delegate_) delegate_->on_session(session, *session_id_);
      if (!cfg.after_reply.empty()) {
        (void)co_await stream.send.write_all(Bytes::copy_from(cfg.after_reply));
      }
    }
    // Also applies to an accepted session, whose stream is then finished right after the 200 and
    // after_reply.
    if (cfg.reply == "end_stream" || cfg.end_after_reply) (void)stream.send.finish();
    if (accepted) {
      // The accepted session's send side is kept for wt_session; its receive side was handed to
      // reply_ok's reader.
      session_send_ = std::move(stream.send);
      co_return;
    }
    // A refused or faulted request keeps its send side open while the request's tail is recorded.
    kept_.push_back(std::move(stream.send));
    co_await record_rest(session, stream.recv);
  }

  void on_datagram(Session& session, Bytes datagram) override {
    // A datagram counts as routed only if its leading varint equals the accepted session id;
    // undecodable ones, and any datagram before a session exists, count as unrouted.
    auto prefix = VarInt::decode(datagram.span());
    if (prefix && session_id_ && prefix->value == *session_id_) {
      ++routed_;
      // The delegate gets the datagram with its prefix still on; without one it is echoed only
      // when the server's echo_datagrams option is set.
      if (delegate_) {
        delegate_->on_session_datagram(session, *session_id_, std::move(datagram));
      } else if (ctx_.options.echo_datagrams) {
        (void)session.conn().send_datagram(std::move(datagram));
      }
    } else {
      ++unrouted_;
    }
  }

  asio::awaitable<std::optional<json>> on_control(Session& session, const json& cmd) override {
    auto self = session.shared_from_this();
    const std::string name = cmd.value("cmd", std::string());
    // The delegate sees each command first, and any result it gives wins over the built-in
    // commands.
    if (delegate_) {
      if (auto r = co_await delegate_->on_control(session, cmd)) co_return r;
    }
    if (name == "wt_state") {
      co_return json{{"ok", true},
                     {"session", session_id_ ? json(*session_id_) : json(nullptr)},
                     {"client_settings", client_settings_},
                     {"datagrams_routed", routed_},
                     {"datagrams_unrouted", unrouted_}};
    }
    if (name == "wt_session") {
      // Fails until a CONNECT has been accepted on this connection.
      if (!session_send_) co_return fail("no session");
      auto data = from_hex(cmd.value("data", std::string()));
      if (!data) co_return fail("bad hex");
      // Empty data writes nothing, so {"fin": true} alone just ends the session stream.
      if (!data->empty()) {
        auto w = co_await session_send_.write_all(Bytes::copy_from(*data));
        if (!w) co_return fail(w.error().text());
      }
      if (cmd.value("fin", false)) (void)session_send_.finish();
      co_return json{{"ok", true}};
    }
    if (name == "wt_open_uni") co_return co_await open_uni(session, cmd);
    if (name == "wt_open_bi") co_return co_await open_bi(session, cmd);
    // Unknown names pass on to other handlers.
    co_return std::nullopt;
  }

 private:
  std::optional<std::uint64_t> session_of(const json& cmd) const {
    // An explicit unsigned "session" overrides the accepted id; a missing, negative or non-numeric
    // value falls back to it, which may be empty.
    if (cmd.contains("session") && cmd["session"].is_number_unsigned()) {
      return cmd["session"].get<std::uint64_t>();
    }
    return session_id_;
  }

  asio::awaitable<json> open_uni(Session& session, const json& cmd) {
    auto data = from_hex(cmd.value("data", std::string()));
    if (!data) co_return fail("bad hex");
    const bool header = cmd.value("header", true);
    auto sid = session_of(cmd);
    // With header false no session is needed, so raw stream bytes can be sent before or without
    // any session.
    if (header && !sid) co_return fail("no session");
    const std::uint64_t count = cmd.value("count", std::uint64_t{1});
    const bool fin = cmd.value("fin", true);
    const auto wait = std::chrono::milliseconds(cmd.value("wait_ms", std::uint64_t{10000}));
    std::string bytes;
    if (header)
      bytes = varint_bytes(h3::number(h3::StreamType::WebTransportUni)) + varint_bytes(*sid);
    bytes += *data;
    // The payload is built once and written on each of the count streams.
    const Bytes payload = Bytes::copy_from(bytes);
    std::uint64_t opened = 0;
    for (; opened < count; ++opened) {
      auto st = co_await with_timeout(session.conn().open_uni(), wait);
      // A timeout while waiting for stream credit stops the loop; "opened" tells how many streams
      // were opened before it.
      if (!st) co_return json{{"ok", false}, {"error", "no stream credit"}, {"opened", opened}};
      if (!*st) co_return json{{"ok", false}, {"error", st->error().text()}, {"opened", opened}};
      if (!payload.empty()) (void)co_await (*st)->write_all(payload);
      if (fin) {
        (void)(*st)->finish();
      } else {
        // Without fin the stream is parked so it stays open.
        kept_.push_back(std::move(**st));
      }
    }
    co_return json{{"ok", true}, {"opened", opened}};
  }

  asio::awaitable<json> open_bi(Session& session, const json& cmd) {
    auto data = from_hex(cmd.value("data", std::string()));
    if (!data) co_return fail("bad hex");
    const bool frame = cmd.value("frame", true);
    auto sid = session_of(cmd);
    if (frame && !sid) co_return fail("no session");
    const auto wait = std::chrono::milliseconds(cmd.value("wait_ms", std::uint64_t{5000}));
    auto st = co_await session.conn().open_bi();
    if (!st) co_return fail(st.error().text());
    std::string bytes;
    if (frame)
      bytes = varint_bytes(h3::number(h3::FrameType::WEBTRANSPORT_STREAM)) + varint_bytes(*sid);
    bytes += *data;
    if (!bytes.empty()) (void)co_await st->send.write_all(Bytes::copy_from(bytes));
    if (cmd.value("fin", false)) (void)st->send.finish();

    std::string response;
    bool fin = false;
    std::optional<std::uint64_t> reset;
    auto& recv = st->recv;
    auto read_all = [&]() -> asio::awaitable<bool> {
      for (;;) {
        auto chunk = co_await recv.read_chunk();
        if (!chunk) {
          // Other errors end reading with neither fin nor reset set.
          if (chunk.error().kind() == quic::StreamErrorKind::Reset) reset = chunk.error().code();
          co_return true;
        }
        if (!*chunk) {
          fin = true;
          co_return true;
        }
        response.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
      }
    };
    (void)co_await with_timeout(read_all(), wait);
    std::optional<std::uint64_t> stopped;
    // A stream the client has ended or reset gets the full wait for a STOP_SENDING; one still
    // silent gets only 100 ms, so a normal reply is not held up by a stop that may never come.
    auto stop = co_await with_timeout(st->send.stopped(), fin || reset ? wait : 100ms);
    if (stop && *stop) stopped = **stop;
    co_return json{{"ok", true},
                   {"stream", st->send.id()},
                   {"response", to_hex(response)},
                   {"fin", fin},
                   {"reset", reset ? json(*reset) : json(nullptr)},
                   {"stopped", stopped ? json(*stopped) : json(nullptr)}};
  }

  ServerContext& ctx_;
  std::shared_ptr<WebTransportDelegate> delegate_;
  // Set only by an accepted CONNECT; it gates the routing of datagrams and session streams.
  std::optional<std::uint64_t> session_id_;
  quic::SendStream session_send_;
  std::vector<quic::SendStream> kept_;  // held open: their release would finish them
  // Stays null until a control stream's first frame is SETTINGS.
  json client_settings_ = nullptr;
  std::uint64_t routed_ = 0;
  std::uint64_t unrouted_ = 0;
};

}  // namespace

// A null delegate leaves the handler recording session streams and echoing datagrams as
// configured.
std::unique_ptr<ConnectionHandler> make_webtransport_handler(
    ServerContext& ctx, std::shared_ptr<WebTransportDelegate> delegate) {
  return std::make_unique<WebTransportHandler>(ctx, std::move(delegate));
}

// Only keys present in cmd change the stored config. Every check runs on a copy that is stored at
// the very end, so a failing command leaves the config as it was; {"cmd": "wt_config", "reply":
// "404"} changes only reply.
std::optional<json> webtransport_server_command(ServerContext&, const json& cmd) {
  const std::string name = cmd.value("cmd", std::string());
  if (name == "wt_config_reset") {
    config() = WtConfig{};
    return json{{"ok", true}};
  }
  if (name != "wt_config") return std::nullopt;
  WtConfig c = config();
  // An absent key leaves out untouched and succeeds; bad hex fails without writing.
  auto hex = [&](const char* key, std::string& out) {
    if (!cmd.contains(key)) return true;
    auto v = from_hex(cmd.value(key, std::string()));
    if (!v) return false;
    out = *v;
    return true;
  };
  if (cmd.contains("settings")) c.settings = cmd.value("settings", std::string("default"));
  // Even empty hex sets control, which makes the control stream carry only its type and no
  // SETTINGS frame.
  if (cmd.contains("control")) {
    std::string raw;
    if (!hex("control", raw)) return fail("bad hex");
    c.control = raw;
  }
  if (!hex("control_after", c.control_after) || !hex("after_reply", c.after_reply)) {
    return fail("bad hex");
  }
  c.control_fin = cmd.value("control_fin", c.control_fin);
  c.reply = cmd.value("reply", c.reply);
  c.reply_delay_ms = cmd.value("reply_delay_ms", c.reply_delay_ms);
  c.end_after_reply = cmd.value("end_after_reply", c.end_after_reply);
  c.close_code = cmd.value("close_code", c.close_code);
  // Codes from 2^62 up cannot be encoded as a varint, so 2^62 is refused while 2^62 - 1 is
  // accepted.
  if (c.close_code >= (std::uint64_t{1} << 62)) return fail("code out of range");
  c.close_reason = cmd.value("close_reason", c.close_reason);
  c.close_at = cmd.value("close_at", c.close_at);
  config() = c;
  return json{{"ok", true}};
}

}  // namespace vesk_test_server
