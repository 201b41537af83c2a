// Loopback HTTP/1.1 server for the HTTP client's tests: listens on 127.0.0.1 with an
// OS-chosen port, optionally over TLS, records what it receives and answers through a
// handler. It also serves as a forward proxy: it records the absolute-form targets and
// CONNECT requests a proxy sees, and answers them itself.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ruvo_common::http::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

struct Reply {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  bool chunked = false;  // no Content-Length; the body in chunks
  bool hold = false;     // answer only after release_held() (or never)
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit LoopbackHttpServer(Handler handler, asio::ssl::context* tls = nullptr)
      : handler_(std::move(handler)), tls_(tls), acceptor_(io_) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~LoopbackHttpServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path = "/") const {
    return std::string(tls_ ? "https://" : "http://") + authority() + std::string(path);
  }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // Waits until `count` requests arrived; false after `timeout`.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return seen_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }
  // Waits until `count` connections were closed by the client or failed.
  bool wait_for_closed(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return seen_.wait_for(lock, timeout, [&] { return closed_ >= count; });
  }
  // Lets every held reply go out.
  void release_held() {
    asio::post(io_, [this] {
      released_ = true;
      for (auto* timer : held_) timer->cancel();
    });
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      if (tls_) {
        asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io_, serve_plain(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(asio::ip::tcp::socket socket) {
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) {
      co_await serve_stream(stream);
    } else {
      note_closed();
    }
  }

  asio::awaitable<void> serve_plain(asio::ip::tcp::socket socket) { co_await serve_stream(socket); }

  template <class Stream>
  asio::awaitable<void> serve_stream(Stream& stream) {
    asio::streambuf buffer;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(
          stream, buffer, "\r\n\r\n", asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
      buffer.consume(n);
      SeenRequest request = parse_head(head);
      std::size_t length = 0;
      if (auto value = request.header("content-length")) length = std::stoul(*value);
      if (buffer.size() < length) {
        auto [ec2, m] = co_await asio::async_read(
            stream, buffer, asio::transfer_exactly(length - buffer.size()),
            asio::experimental::as_tuple(asio::use_awaitable));
        if (ec2) break;
      }
      request.body.assign(asio::buffers_begin(buffer.data()),
                          asio::buffers_begin(buffer.data()) + length);
      buffer.consume(length);
      Reply reply = handler_(request);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      seen_.notify_all();
      if (reply.hold && !released_) {
        asio::steady_timer timer(io_, asio::steady_timer::time_point::max());
        held_.push_back(&timer);
        // Watching the socket meanwhile shows a client that gave up and closed.
        using namespace asio::experimental::awaitable_operators;
        char byte;
        auto woke =
            co_await (timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                      stream.async_read_some(asio::buffer(&byte, 1),
                                             asio::experimental::as_tuple(asio::use_awaitable)));
        std::erase(held_, &timer);
        if (woke.index() == 1) break;
      }
      auto [ec3, w] = co_await asio::async_write(stream, asio::buffer(render(reply)),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      if (ec3 || request.method == "CONNECT") break;
    }
    note_closed();
  }

  void note_closed() {
    {
      std::lock_guard lock(mutex_);
      ++closed_;
    }
    seen_.notify_all();
  }

  static SeenRequest parse_head(const std::string& head) {
    SeenRequest request;
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    std::istringstream first(line);
    std::string version;
    first >> request.method >> request.target >> version;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (line.empty() || colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    return request;
  }

  static std::string render(const Reply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (reply.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < reply.body.size(); at += 1000) {
        auto piece = reply.body.substr(at, 1000);
        std::ostringstream size;
        size << std::hex << piece.size();
        out += size.str() + "\r\n" + piece + "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    }
    return out;
  }

  Handler handler_;
  asio::ssl::context* tls_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  bool released_ = false;                  // server thread only
  std::vector<asio::steady_timer*> held_;  // server thread only
  mutable std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<SeenRequest> requests_;
  std::size_t connections_ = 0;
  std::size_t closed_ = 0;
};

// A scratch directory removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-http-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A test CA and a server certificate it signed for `subject_alt_names` (openssl syntax,
// e.g. "IP:127.0.0.1,DNS:localhost"), made with the openssl command line.
struct TestPki {
  TempDir dir;
  std::string ca_pem;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;

  explicit TestPki(const std::string& subject_alt_names) {
    auto p = [&](const char* name) { return (dir.path() / name).string(); };
    {
      std::ofstream ext(p("ext.cnf"));
      ext << "subjectAltName=" << subject_alt_names << "\n";
    }
    std::string quiet = " >/dev/null 2>&1";
    std::string commands[] = {
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
            p("ca.key") + " -out " + p("ca.pem") +
            " -days 2 -subj /CN=vesk-test-ca -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign",
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
            p("server.key") + " -out " + p("server.csr") + " -subj /CN=vesk-test-server",
        "openssl x509 -req -in " + p("server.csr") + " -CA " + p("ca.pem") + " -CAkey " +
            p("ca.key") + " -CAcreateserial -days 2 -out " + p("server.pem") + " -extfile " +
            p("ext.cnf"),
    };
    for (const auto& command : commands) {
      if (std::system((command + quiet).c_str()) != 0) return;
    }
    ca_pem = read_file(p("ca.pem"));
    server_cert = p("server.pem");
    server_key = p("server.key");
  }
  bool ok() const { return !ca_pem.empty(); }

  std::unique_ptr<asio::ssl::context> server_context() const {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain_file(server_cert.string());
    context->use_private_key_file(server_key.string(), asio::ssl::context::pem);
    return context;
  }
};

}  // namespace ruvo_common::http::testing
