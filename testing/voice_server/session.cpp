/*
 * Keeps one QUIC connection's record and runs its life, along with server-wide helpers for output
 * lines, session lookup and hex text. run sets up the datagram callback and spawns one task each
 * for uni streams, bidi streams and the handler's on_connected. It then waits for the connection
 * to close and reports the close. Datagrams and stream bytes go into a record bounded by
 * record_limit, which record_json turns into hex. Closed sessions stay findable until
 * session_closed releases the oldest ones beyond closed_kept.
 */
#include "session.hpp"

#include "tasks.hpp"

namespace vesk_test_server {

Session::Session(ServerContext& ctx, std::uint64_t id, quic::Connection conn,
                 std::unique_ptr<ConnectionHandler> handler)
    : ctx_(ctx), id_(id), conn_(std::move(conn)), handler_(std::move(handler)) {}

void Session::record_datagram(const Bytes& d) {
  ++record_.datagram_total;
  // The total always counts the datagram, but a datagram that would push kept bytes past
  // record_limit is skipped whole rather than cut. For example, with 1,048,000 bytes kept under
  // the default 1,048,576 limit, a 1000-byte datagram is not kept.
  if (record_.kept_bytes + d.size() > ctx_.options.record_limit) return;
  record_.kept_bytes += d.size();
  record_.datagrams.emplace_back(d.as_string_view());
}

void Session::record_stream_data(std::int64_t stream, const Bytes& data) {
  auto& s = record_.streams[stream];
  s.total += data.size();
  // Unlike datagrams, stream data is cut to the space left. The min keeps room at 0 instead of
  // wrapping when kept_bytes is already at the limit. With 1,048,000 kept, a 1000-byte chunk keeps
  // only its first 576 bytes.
  std::size_t room =
      ctx_.options.record_limit - std::min(ctx_.options.record_limit, record_.kept_bytes);
  std::size_t keep = std::min(room, data.size());
  s.data.append(reinterpret_cast<const char*>(data.data()), keep);
  record_.kept_bytes += keep;
}

void Session::record_stream_end(std::int64_t stream, std::optional<std::uint64_t> reset_code) {
  auto& s = record_.streams[stream];
  // fin is set only for a clean end; a reset clears it.
  s.fin = !reset_code;
  s.reset_code = reset_code;
  json ev{{"event", "stream_end"}, {"conn", id_}, {"stream", stream}, {"bytes", s.total}};
  if (reset_code) ev["reset"] = *reset_code;
  ctx_.emit(ev);
}

json Session::record_json() const {
  json dgrams = json::array();
  for (auto& d : record_.datagrams) dgrams.push_back(to_hex(d));
  json streams = json::object();
  for (auto& [id, s] : record_.streams) {
    json j{{"data", to_hex(s.data)}, {"bytes", s.total}, {"fin", s.fin}};
    if (s.reset_code) j["reset"] = *s.reset_code;
    // JSON object keys are strings, so stream ids are written as their decimal text.
    streams[std::to_string(id)] = j;
  }
  return {{"datagrams", dgrams}, {"datagram_total", record_.datagram_total}, {"streams", streams}};
}

json Session::describe() const {
  auto remote = conn_.remote_address();
  json j{{"conn", id_},
         {"sni", conn_.server_name()},
         {"alpn", conn_.alpn()},
         {"remote", remote.address().to_string() + ":" + std::to_string(remote.port())},
         {"closed", closed_}};
  if (closed_) j["error"] = close_text_;
  return j;
}

asio::awaitable<void> Session::run() {
  // Holds a strong reference for the whole run, so the session outlives the await on closed().
  auto self = shared_from_this();
  // Datagrams are answered where they are read: an echo or a forward leaves in the write that
  // follows the read, with no turn of the event loop per datagram.
  conn_.on_datagram([weak = weak_from_this()](Bytes d) {
    // The callback keeps only a weak pointer, so the connection does not keep its session alive. A
    // datagram that arrives after the session is gone is dropped.
    if (auto s = weak.lock()) s->on_datagram(std::move(d));
  });
  spawn_for(*this, "uni stream loop", [self] { return self->uni_loop(); });
  spawn_for(*this, "bidi stream loop", [self] { return self->bidi_loop(); });
  spawn_for(*this, "connection handler", [self] { return self->handler_->on_connected(*self); });
  auto error = co_await conn_.closed();
  closed_ = true;
  close_text_ = error.text();
  // on_closed runs before the closed event and before session_closed can release this session.
  handler_->on_closed(*this);
  ctx_.emit({{"event", "closed"}, {"conn", id_}, {"error", close_text_}});
  ctx_.session_closed(id_);
}

void Session::on_datagram(Bytes d) {
  // Runs inside the connection's read: a fault here is this session's, reported and ending
  // it like a fault of any of its tasks, never the server's receive loop.
  try {
    record_datagram(d);
    handler_->on_datagram(*this, std::move(d));
  } catch (...) {
    report_fault(ctx_, "datagram handler", std::current_exception(), id_);
    conn_.close(0x102, "internal error");
  }
}

asio::awaitable<void> Session::uni_loop() {
  auto self = shared_from_this();
  for (;;) {
    // A null stream means no more will come and ends the loop. Each accepted stream gets its own
    // task that holds self.
    auto s = co_await conn_.accept_uni();
    if (!s) co_return;
    spawn_for(*this, "uni stream", [self, st = std::move(*s)]() mutable {
      return self->handler_->on_uni_stream(*self, std::move(st));
    });
  }
}

asio::awaitable<void> Session::bidi_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await conn_.accept_bi();
    if (!s) co_return;
    spawn_for(*this, "bidi stream", [self, st = std::move(*s)]() mutable {
      return self->handler_->on_bidi_stream(*self, std::move(st));
    });
  }
}

// The second argument marks the line as droppable when the reader lags; answer passes false so
// replies always get through.
void ServerContext::emit(const json& line) { output.write(line.dump() + "\n", true); }

void ServerContext::answer(const json& line) { output.write(line.dump() + "\n", false); }

void ServerContext::session_closed(std::uint64_t id) {
  closed_sessions.push_back(id);
  // Erasing from sessions drops the map's reference, so the oldest closed session is freed once no
  // task still holds it. With closed_kept at 0, it is erased at once.
  while (closed_sessions.size() > options.closed_kept) {
    sessions.erase(closed_sessions.front());
    closed_sessions.pop_front();
  }
}

std::shared_ptr<Session> ServerContext::find(const json& cmd) {
  // Falls back to the newest session when conn is absent or is not an unsigned number, such as
  // "last". An id that was released or never used yields nullptr.
  std::uint64_t id = last_id;
  if (cmd.contains("conn") && cmd["conn"].is_number_unsigned())
    id = cmd["conn"].get<std::uint64_t>();
  auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : it->second;
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // Writes the high nibble first, in lower case, so byte 0xA5 becomes "a5".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  // An odd length or any non-hex character gives nullopt. Both letter cases are read, so "A5" and
  // "a5" both give the single byte 0xA5.
  if (hex.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace vesk_test_server
