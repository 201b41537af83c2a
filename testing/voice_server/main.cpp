// vesk-test-server: the loopback peer of the network tests and the demo.
//
// Options:
//   --listen ADDR        address to bind (default 127.0.0.1); --port N (default 0: any)
//   --mode NAME          protocol on top of QUIC (default "raw")
//   --name NAME          a name of the generated certificate (repeatable; default
//                        "localhost" and "127.0.0.1")
//   --cert PATH --key PATH   use this certificate chain and key instead of generating one
//   --write-cert PATH    write the certificate (PEM) there, for clients to trust
//   --write-key PATH     write the private key (PEM) there (test material only: lets other
//                        test servers, e.g. a baseline in a benchmark, present the same identity)
//   --alpn PROTO         accepted application protocol (repeatable; default "h3")
//   --record-limit N     bytes of client data kept per connection (default 1 MiB)
//   --max-uni N          client-opened uni streams allowed at once (default 100)
//   --closed-kept N      closed connections whose records stay readable (default 64)
//   --no-udp-batching    one UDP packet per system call (benchmark baselines)
//   --idle-timeout-ms N  the server's idle timeout (default 30000); a connection ends after the
//                        smaller of both ends' timeouts without a packet (0: the client's)
//   --output-queue N     bytes of output lines kept for a reader that stalls (default 4 MiB);
//                        event lines beyond it are dropped and counted
//   Room mode: --access-key KEY, --access-key-file PATH, --public-key B64 [--key-id ID],
//   --allow-unsigned, --token-leeway SECONDS, --customer TEXT (see README.md)
// Then it prints one ready line and serves the control interface (control.hpp).
#include <fcntl.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <iostream>
#include <ruvo_common/base64.hpp>
#include <ruvo_common/token/access_key.hpp>
#include <sstream>

#include "cert.hpp"
#include "control.hpp"
#include "gateway.hpp"
#include "session.hpp"
#include "tasks.hpp"

using namespace vesk_test_server;

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file's bytes, or the errno of the failing call (a folder fails in read, with EISDIR).
std::expected<std::string, int> read_whole(const std::string& path) {
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "vesk-test-server: %s\n", text.c_str());
  std::exit(2);
}

std::uint64_t parse_number(const std::string& text, std::uint64_t max) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || v > max) die("bad number: " + text);
  return v;
}

// `where`: how to name the key's source in an error (never the key itself: it is secret).
void add_access_key(Options& o, std::string_view text, const std::string& where) {
  auto key = ruvo_common::token::AccessKey::parse(text);
  if (!key) die("bad access key" + where + ": " + std::string(key.error().text()));
  o.token_keys.emplace_back(key->key_id(), key->key_pair().public_key());
  if (!o.signing_key) o.signing_key = std::move(*key);
}

// Every key of the file, one per line. A file that cannot be read or holds no key stops the
// server: it would otherwise run and refuse every signed token as one "with unknown key id".
void add_access_key_file(Options& o, const std::string& path) {
  auto text = read_whole(path);
  if (!text) die("cannot read the access key file " + path + ": " + std::strerror(text.error()));
  std::istringstream lines(*text);
  std::size_t keys = 0, number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    add_access_key(o, line, " in " + path + " (line " + std::to_string(number) + ")");
    ++keys;
  }
  if (keys == 0) die("the access key file " + path + " holds no access key");
}

Options parse(int argc, char** argv) {
  Options o;
  bool alpn_given = false;
  std::optional<std::string> pending_key_id;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--listen")
      o.listen = value();
    else if (a == "--port")
      o.port = static_cast<std::uint16_t>(parse_number(value(), 65535));
    else if (a == "--mode")
      o.mode = value();
    else if (a == "--name")
      o.names.push_back(value());
    else if (a == "--cert")
      o.cert_path = value();
    else if (a == "--key")
      o.key_path = value();
    else if (a == "--write-cert")
      o.write_cert_path = value();
    else if (a == "--write-key")
      o.write_key_path = value();
    else if (a == "--alpn") {
      if (!alpn_given) o.alpn.clear();
      alpn_given = true;
      o.alpn.push_back(value());
    } else if (a == "--record-limit")
      o.record_limit = parse_number(value(), SIZE_MAX);
    else if (a == "--max-uni")
      o.max_uni_streams = static_cast<std::uint32_t>(parse_number(value(), UINT32_MAX));
    else if (a == "--no-udp-batching")
      o.udp_batching = false;
    else if (a == "--idle-timeout-ms")
      o.idle_timeout = std::chrono::milliseconds(parse_number(value(), 24u * 3600 * 1000));
    else if (a == "--closed-kept")
      o.closed_kept = parse_number(value(), SIZE_MAX);
    else if (a == "--access-key")
      add_access_key(o, value(), "");
    else if (a == "--access-key-file")
      add_access_key_file(o, value());
    else if (a == "--output-queue")
      o.output_queue_bytes = parse_number(value(), SIZE_MAX);
    else if (a == "--public-key") {
      // Standard Base64, or the URL-safe form without padding that key generators print.
      const std::string text = value();
      auto raw = ruvo_common::base64::decode(text, ruvo_common::base64::kStandard);
      if (!raw) raw = ruvo_common::base64::decode(text, ruvo_common::base64::kUrlSafeNoPad);
      if (!raw || raw->size() != 32) {
        die("--public-key takes 32 bytes in standard or URL-safe Base64");
      }
      std::array<std::uint8_t, 32> key;
      std::copy(raw->begin(), raw->end(), key.begin());
      o.token_keys.emplace_back(ruvo_common::token::key_id_of(key), key);
    } else if (a == "--key-id") {
      if (o.token_keys.empty()) die("--key-id follows --public-key");
      o.token_keys.back().first = value();
    } else if (a == "--allow-unsigned")
      o.allow_unsigned = true;
    else if (a == "--token-leeway")
      o.token_leeway_s = static_cast<std::int64_t>(parse_number(value(), 1u << 30));
    else if (a == "--customer")
      o.customer = value();
    else
      die("unknown option " + a);
  }
  if (o.names.empty()) o.names = {"localhost", "127.0.0.1"};
  if (!is_known_mode(o.mode)) die("unknown mode " + o.mode);
  if (o.cert_path.empty() != o.key_path.empty()) die("--cert and --key go together");
  return o;
}

asio::awaitable<void> accept_loop(ServerContext& ctx) {
  for (;;) {
    auto conn = co_await ctx.server->accept();
    if (!conn) co_return;
    std::uint64_t id = ++ctx.last_id;
    auto session =
        std::make_shared<Session>(ctx, id, std::move(*conn), make_handler(ctx, ctx.options.mode));
    ctx.sessions[id] = session;
    json ev = session->describe();
    ev["event"] = "connected";
    ev.erase("closed");
    ctx.emit(ev);
    spawn_for(*session, "session", [session] { return session->run(); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  quic::ServerConfig config;
  if (!options.cert_path.empty()) {
    auto cert = read_file(options.cert_path);
    auto key = read_file(options.key_path);
    if (!cert || !key) die("cannot read certificate or key");
    config.cert_pem = *cert;
    config.key_pem = *key;
  } else {
    auto pair = generate_certificate(options.names);
    if (!pair) die(pair.error());
    config.cert_pem = pair->cert_pem;
    config.key_pem = pair->key_pem;
  }
  if (!options.write_cert_path.empty()) {
    std::ofstream out(options.write_cert_path, std::ios::binary | std::ios::trunc);
    out << config.cert_pem;
    if (!out) die("cannot write " + options.write_cert_path);
  }
  if (!options.write_key_path.empty()) {
    std::ofstream out(options.write_key_path, std::ios::binary | std::ios::trunc);
    out << config.key_pem;
    if (!out) die("cannot write " + options.write_key_path);
  }
  config.alpn = options.alpn;
  config.transport.max_concurrent_uni_streams = options.max_uni_streams;
  config.transport.udp_batching = options.udp_batching;
  config.transport.max_idle_timeout = options.idle_timeout;

  asio::io_context io(1);
  ServerContext ctx(io, options);
  const auto started = std::chrono::steady_clock::now();
  config.on_new_connection = [&ctx, started](const asio::ip::udp::endpoint& from) {
    auto t = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    json ev{{"remote", from.address().to_string() + ":" + std::to_string(from.port())},
            {"t_us", t.count()}};
    ctx.initials.push_back(ev);
    ev["event"] = "initial";
    ctx.emit(ev);
  };
  ctx.mode_state = make_mode_state(ctx, options.mode);
  std::error_code ec;
  auto address = asio::ip::make_address(options.listen, ec);
  if (ec) die("bad listen address " + options.listen);
  auto server = quic::Server::bind(io.get_executor(), {address, options.port}, config);
  if (!server) die(server.error());
  ctx.server = *server;
  auto fingerprint = certificate_sha256(config.cert_pem);
  if (!fingerprint) die(fingerprint.error());
  ctx.answer({{"event", "ready"},
              {"quic_port", ctx.server->local_endpoint().port()},
              {"address", options.listen},
              {"mode", options.mode},
              {"cert_sha256", *fingerprint}});
  spawn(ctx, "accept loop", accept_loop(ctx));
  spawn(ctx, "control loop", control_loop(ctx));
  io.run();
  gateway_stop();
  return 0;
}
