/*
 * Runs a scripted HTTP/1.1 server on two TCP ports, one plain and one TLS with a freshly generated
 * certificate. A single process-wide Gateway holds all state: the listeners, the TLS credentials,
 * a queue of scripted answers, a fallback answer and a log of every request. Each accepted socket
 * is served by its own coroutine, which parses requests, logs them and emits them as events. It
 * then replies with the next scripted answer, or with the fallback when the queue is empty. Tests
 * drive the server with gateway_start, gateway_script, gateway_default and gateway_requests, and
 * gateway_stop drops the listeners.
 */
#include "gateway.hpp"

#include <gnutls/gnutls.h>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>

#include "cert.hpp"
#include "tasks.hpp"

namespace vesk_test_server {

namespace {

using asio::ip::tcp;

// A connection whose head or declared body exceeds these limits is dropped without a reply.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 1 << 20;

// One scripted reply. The defaults give a 200 JSON-RPC result. delay_ms waits before replying, and
// close drops the connection instead of answering.
struct Answer {
  int status = 200;
  std::string body = R"({"jsonrpc":"2.0","id":1,"result":{"token":"gateway-token"}})";
  std::string content_type = "application/json";
  std::uint64_t delay_ms = 0;
  bool close = false;
};

// ctx is null until start and again after gateway_stop. script is consumed from the front, one
// answer per request.
struct Gateway {
  ServerContext* ctx = nullptr;
  std::unique_ptr<tcp::acceptor> plain, secure;
  CertPair cert;
  gnutls_certificate_credentials_t cred = nullptr;
  std::deque<Answer> script;
  Answer fallback;
  json requests = json::array();
};

Gateway& gateway() {
  static Gateway g;  // the server is single-threaded
  return g;
}

// This is installed as each TLS session's key-log callback. It records nothing and returns 0.
int keylog_noop(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

// A byte stream over TCP, with or without TLS (GnuTLS over in-memory transport buffers, so
// every socket wait is an Asio one).
class Conn {
 public:
  Conn(tcp::socket sock, bool tls) : sock_(std::move(sock)), tls_(tls) {}
  ~Conn() {
    if (session_) gnutls_deinit(session_);
  }

  // Plain connections need no handshake. A TLS session gets push and pull callbacks that only
  // touch in_ and out_, so GnuTLS never blocks. Each loop turn sends what the handshake queued,
  // and on EAGAIN it reads more from the socket and retries.
  asio::awaitable<bool> start() {
    if (!tls_) co_return true;
    if (gnutls_init(&session_, GNUTLS_SERVER) < 0) co_return false;
    gnutls_priority_set_direct(session_, "NORMAL", nullptr);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, gateway().cred);
    gnutls_session_set_keylog_function(session_, keylog_noop);
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_push_function(session_, &Conn::push);
    gnutls_transport_set_pull_function(session_, &Conn::pull);
    for (;;) {
      int r = gnutls_handshake(session_);
      // The flush comes before r is checked, because the handshake may queue output and still want
      // input, and the peer only answers once it has that output.
      if (!co_await flush()) co_return false;
      if (r == 0) co_return true;
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
        if (!co_await fill()) co_return false;
        continue;
      }
      // Non-fatal errors other than EAGAIN simply retry the handshake.
      if (gnutls_error_is_fatal(r)) co_return false;
    }
  }

  // Bytes read into `out` (appended); false at the end or on failure.
  asio::awaitable<bool> read(std::string& out) {
    char buf[16384];
    if (!tls_) {
      std::error_code ec;
      std::size_t n = co_await sock_.async_read_some(asio::buffer(buf),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) co_return false;
      out.append(buf, n);
      co_return true;
    }
    for (;;) {
      // Data already buffered in GnuTLS or in_ is returned without touching the socket. On EAGAIN,
      // pending output is sent first and then one socket read feeds in_.
      ssize_t r = gnutls_record_recv(session_, buf, sizeof buf);
      if (r > 0) {
        out.append(buf, static_cast<std::size_t>(r));
        co_return true;
      }
      // 0 means the peer closed the TLS session.
      if (r == 0) co_return false;
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
        if (!co_await flush() || !co_await fill()) co_return false;
        continue;
      }
      co_return false;
    }
  }

  asio::awaitable<bool> write(const std::string& data) {
    if (!tls_) {
      std::error_code ec;
      co_await asio::async_write(sock_, asio::buffer(data),
                                 asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    }
    std::size_t off = 0;
    while (off < data.size()) {
      // gnutls_record_send may take only part of the data, so off advances by what it took. Each
      // pass flushes the encrypted bytes that push queued.
      ssize_t r = gnutls_record_send(session_, data.data() + off, data.size() - off);
      if (r < 0 && r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED) co_return false;
      if (r > 0) off += static_cast<std::size_t>(r);
      if (!co_await flush()) co_return false;
    }
    co_return true;
  }

 private:
  // The push callback buffers encrypted output in out_ and reports it as fully sent, and flush
  // writes it to the socket later.
  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t len) {
    static_cast<Conn*>(p)->out_.append(static_cast<const char*>(data), len);
    return static_cast<ssize_t>(len);
  }
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t len) {
    auto* self = static_cast<Conn*>(p);
    // An empty in_ sets EAGAIN, which GnuTLS reports as GNUTLS_E_AGAIN so that the caller can
    // await fill() and retry.
    if (self->in_.empty()) {
      gnutls_transport_set_errno(self->session_, EAGAIN);
      return -1;
    }
    std::size_t n = std::min(len, self->in_.size());
    std::memcpy(data, self->in_.data(), n);
    self->in_.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  asio::awaitable<bool> flush() {
    if (out_.empty()) co_return true;
    std::string pending = std::move(out_);
    // clear() follows the move because a moved-from string is valid but not guaranteed to be
    // empty.
    out_.clear();
    std::error_code ec;
    co_await asio::async_write(sock_, asio::buffer(pending),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  // fill does one socket read and appends it to in_ for pull. End of stream or an error gives
  // false.
  asio::awaitable<bool> fill() {
    char buf[16384];
    std::error_code ec;
    std::size_t n = co_await sock_.async_read_some(asio::buffer(buf),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return false;
    in_.append(buf, n);
    co_return true;
  }

  tcp::socket sock_;
  bool tls_;
  gnutls_session_t session_ = nullptr;
  std::string in_, out_;
};

// Header names are lower-cased, so the content-length match and the logged names ignore case.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Gives the reason phrase for the status line, and "Status" for any code not listed.
const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Serves the requests on one connection in order and keeps the connection open between them: each
// turn reads one head and body, logs it and writes one reply. The connection ends on a read
// failure, a malformed request line, an oversized head or body, or a close answer.
asio::awaitable<void> serve(tcp::socket sock, bool tls) {
  Conn conn(std::move(sock), tls);
  if (!co_await conn.start()) co_return;
  std::string buf;
  for (;;) {
    std::size_t head_end;
    // Bytes past the blank line may be the body or the next request, so they stay in buf.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      // The size limit is checked before each read, so a head can pass kMaxHead by up to one read
      // before the connection is dropped.
      if (buf.size() > kMaxHead || !co_await conn.read(buf)) co_return;
    }
    std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    json request{{"tls", tls}};
    json headers = json::array();
    std::size_t content_length = 0;
    std::size_t line_start = 0;
    bool first = true;
    // The head is split on \r\n. Its last line has no terminator, so eol is npos and the loop ends
    // after that line.
    while (line_start <= head.size()) {
      std::size_t eol = head.find("\r\n", line_start);
      std::string line =
          head.substr(line_start, eol == std::string::npos ? std::string::npos : eol - line_start);
      if (first) {
        auto sp1 = line.find(' ');
        auto sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
        // The request line needs two spaces. For example, "GET /x HTTP/1.1" gives method "GET" and
        // target "/x". Without them the connection is dropped.
        if (sp1 == std::string::npos || sp2 == std::string::npos) co_return;
        request["method"] = line.substr(0, sp1);
        request["target"] = line.substr(sp1 + 1, sp2 - sp1 - 1);
        first = false;
      } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = lower(line.substr(0, colon));
        std::string value = trim(std::string_view(line).substr(colon + 1));
        if (name == "content-length") {
          // strtoull gives 0 for a non-numeric value, so such a request is read as having no body.
          content_length = std::strtoull(value.c_str(), nullptr, 10);
          if (content_length > kMaxBody) co_return;
        }
        // Each header is kept as a [name, value] pair in arrival order, duplicates included.
        headers.push_back({name, value});
      }
      if (eol == std::string::npos) break;
      line_start = eol + 2;
    }
    // Without a content-length header the body is empty and this loop reads nothing.
    while (buf.size() < content_length) {
      if (!co_await conn.read(buf)) co_return;
    }
    request["headers"] = headers;
    request["body"] = buf.substr(0, content_length);
    buf.erase(0, content_length);

    auto& g = gateway();
    // Requests are logged before the reply, so gateway_requests also shows requests whose answer
    // is delayed or dropped.
    g.requests.push_back(request);
    json ev = request;
    ev["event"] = "gateway_request";
    g.ctx->emit(ev);

    // Each scripted answer is used once, in order. Once the queue is empty, every request gets the
    // fallback.
    Answer answer = g.fallback;
    if (!g.script.empty()) {
      answer = g.script.front();
      g.script.pop_front();
    }
    if (answer.delay_ms) {
      asio::steady_timer t(co_await asio::this_coro::executor,
                           std::chrono::milliseconds(answer.delay_ms));
      std::error_code ec;
      // The timer's error is ignored, and the reply follows either way.
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // A close answer drops the connection without sending any response bytes.
    if (answer.close) co_return;
    // Only these two headers are sent, and the connection stays open for the next request.
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_of(answer.status) +
                      "\r\nContent-Type: " + answer.content_type +
                      "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" +
                      answer.body;
    if (!co_await conn.write(out)) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, bool tls) {
  for (;;) {
    std::error_code ec;
    tcp::socket sock =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Any accept error ends this loop, and connections already accepted keep being served.
    if (ec) co_return;
    spawn(*gateway().ctx, "gateway request", serve(std::move(sock), tls));
  }
}

// Missing fields take Answer's defaults. A status outside 100–999 rejects the whole answer.
std::optional<Answer> answer_from(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Answer a;
  a.status = j.value("status", 200);
  a.body = j.value("body", a.body);
  a.content_type = j.value("content_type", a.content_type);
  a.delay_ms = j.value("delay_ms", std::uint64_t{0});
  a.close = j.value("close", false);
  if (a.status < 100 || a.status > 999) return std::nullopt;
  return a;
}

json fail(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

std::optional<std::string> start(ServerContext& ctx) {
  auto& g = gateway();
  // A second call while the listeners exist changes nothing and reports success.
  if (g.plain) return std::nullopt;
  g.ctx = &ctx;
  auto pair = generate_certificate({"127.0.0.1", "localhost"});
  if (!pair) return pair.error();
  g.cert = *pair;
  gnutls_certificate_allocate_credentials(&g.cred);
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(g.cert.cert_pem.data()),
                   static_cast<unsigned>(g.cert.cert_pem.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(g.cert.key_pem.data()),
                   static_cast<unsigned>(g.cert.key_pem.size())};
  if (gnutls_certificate_set_x509_key_mem(g.cred, &c, &k, GNUTLS_X509_FMT_PEM) < 0) {
    return "cannot load the gateway certificate";
  }
  auto address = asio::ip::make_address(ctx.options.listen);
  // Port 0 lets the system pick free ports, and gateway_start reports the chosen ones.
  g.plain = std::make_unique<tcp::acceptor>(ctx.io, tcp::endpoint(address, 0));
  g.secure = std::make_unique<tcp::acceptor>(ctx.io, tcp::endpoint(address, 0));
  spawn(ctx, "gateway accept loop", accept_loop(*g.plain, false));
  spawn(ctx, "gateway accept loop (tls)", accept_loop(*g.secure, true));
  return std::nullopt;
}

}  // namespace

// Returns nullopt for command names it does not own, so run_command can go on to the session
// commands.
std::optional<json> gateway_server_command(ServerContext& ctx, const json& cmd) {
  const std::string name = cmd.value("cmd", std::string());
  auto& g = gateway();
  if (name == "gateway_start") {
    if (auto err = start(ctx)) return fail(*err);
    return json{{"ok", true},
                {"http_port", g.plain->local_endpoint().port()},
                {"https_port", g.secure->local_endpoint().port()},
                {"cert_pem", g.cert.cert_pem}};
  }
  if (name == "gateway_script") {
    if (!cmd.contains("answers") || !cmd["answers"].is_array()) return fail("answers missing");
    // Answers are checked and queued one by one, so a bad entry fails the command after the
    // earlier entries are already queued.
    for (auto& a : cmd["answers"]) {
      auto answer = answer_from(a);
      if (!answer) return fail("bad answer");
      g.script.push_back(*answer);
    }
    // queued counts every pending answer, including those from earlier scripts.
    return json{{"ok", true}, {"queued", g.script.size()}};
  }
  if (name == "gateway_default") {
    // A missing answer becomes {}, which resets the fallback to the default 200 reply.
    auto answer = answer_from(cmd.value("answer", json::object()));
    if (!answer) return fail("bad answer");
    g.fallback = *answer;
    return json{{"ok", true}};
  }
  // The request log is never cleared in this code.
  if (name == "gateway_requests") return json{{"ok", true}, {"requests", g.requests}};
  return std::nullopt;
}

// Drops both listeners and the context. The credentials, script, fallback and request log remain.
void gateway_stop() {
  auto& g = gateway();
  g.plain.reset();
  g.secure.reset();
  g.ctx = nullptr;
}

}  // namespace vesk_test_server
