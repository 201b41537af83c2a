// The QUIC layer against vesk-test-server on 127.0.0.1: handshake time beside ngtcp2's own
// example pair (gtlsclient against gtlsserver, same certificate, same machine), 100-byte
// datagram round trips with one in flight, and bulk stream throughput. Prints the ratios
// (targets: handshake within 1.5x of the example pair, >= 10,000 round trips/s,
// >= 100 MB/s).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ruvo_common/quic/client.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/tls.hpp>
#include <string>
#include <vector>

#include "../testing/voice_server/fixture/vesk_testing/test_server.hpp"
#include "run_coroutine.hpp"

namespace {

namespace quic = ruvo_common::quic;
namespace tls = ruvo_common::tls;
using ruvo_common::Bytes;
using Clock = std::chrono::steady_clock;

struct Results {
  std::vector<double> ours_ms, example_ms;
  double round_trips_per_s = 0;
  double bulk_mb_per_s = 0;
} results;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using vesk_bench::run;

quic::ClientConfig trusting(const vesk_testing::TestServer& server) {
  quic::ClientConfig config;
  config.tls = tls::tls_client_config({"h3"}, false, false,
                                      *tls::PlatformVerifier::from_pem_file(server.cert_path()));
  return config;
}

asio::awaitable<std::expected<quic::Connection, quic::ConnectionError>> connect(
    std::uint16_t port, quic::ClientConfig config, double* handshake_ms = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  auto start = Clock::now();
  asio::ip::udp::socket socket(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  auto conn = quic::start_client(std::move(socket), {asio::ip::make_address("127.0.0.1"), port},
                                 "localhost", config);
  if (!conn) co_return std::unexpected(quic::ConnectionError::timed_out());
  auto done = co_await conn->handshake();
  if (!done) co_return std::unexpected(done.error());
  if (handshake_ms) {
    *handshake_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  co_return std::move(*conn);
}

vesk_testing::TestServer& server() {
  static vesk_testing::TestServer s;
  static bool started = s.start({"--record-limit", "0", "--write-key", "{dir}/key.pem"});
  if (!started) {
    std::fprintf(stderr, "cannot start vesk-test-server: %s\n", s.error().c_str());
    std::exit(1);
  }
  return s;
}

void BM_HandshakeOurs(benchmark::State& state) {
  auto& srv = server();
  auto config = trusting(srv);
  for (auto _ : state) {
    asio::io_context io;
    double ms = 0;
    auto conn = run(io, connect(srv.port(), config, &ms));
    if (!conn || !*conn) {
      state.SkipWithError("handshake failed");
      return;
    }
    state.SetIterationTime(ms / 1000);
    results.ours_ms.push_back(ms);
    (*conn)->close(0, "");
  }
}
BENCHMARK(BM_HandshakeOurs)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// A child process with its stdout on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
  static Child spawn(std::vector<std::string> argv) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC)) return {};
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::dup2(p[1], STDOUT_FILENO);
      ::dup2(p[1], STDERR_FILENO);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(p[1]);
    c.out = p[0];
    return c;
  }
  std::string read_all(std::chrono::milliseconds timeout) {
    std::string text;
    auto deadline = Clock::now() + timeout;
    char buf[65536];
    while (Clock::now() < deadline) {
      pollfd pfd{out, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    pid = -1;
    out = -1;
  }
};

// The example client logs "I<ms since its connection began>" on every line; the line before
// "QUIC handshake has completed" carries the moment (1 ms resolution).
std::optional<double> example_handshake_ms(const std::string& log) {
  auto done = log.find("QUIC handshake has completed");
  if (done == std::string::npos) return std::nullopt;
  auto line = log.rfind("\nI", done);
  if (line == std::string::npos) return std::nullopt;
  return std::stod(log.substr(line + 2, 8));
}

std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

void BM_HandshakeNgtcp2Examples(benchmark::State& state) {
  auto& srv = server();
  std::string port = std::to_string(free_udp_port());
  Child gserver = Child::spawn(
      {"gtlsserver", "-q", "127.0.0.1", port, srv.dir() + "/key.pem", srv.cert_path()});
  std::string uri = "https://127.0.0.1:" + port + "/";
  for (auto _ : state) {
    Child client = Child::spawn(
        {"gtlsclient", "--exit-on-all-streams-close", "--timeout=5s", "127.0.0.1", port, uri});
    auto ms = example_handshake_ms(client.read_all(std::chrono::seconds(10)));
    client.stop();
    if (!ms) {
      gserver.stop();
      state.SkipWithError("gtlsclient did not complete a handshake");
      return;
    }
    state.SetIterationTime(*ms / 1000);
    results.example_ms.push_back(*ms);
  }
  gserver.stop();
}
BENCHMARK(BM_HandshakeNgtcp2Examples)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

void BM_DatagramRoundTrip100B(benchmark::State& state) {
  auto& srv = server();
  asio::io_context io;
  auto conn = run(io, connect(srv.port(), trusting(srv)));
  if (!conn || !*conn) {
    state.SkipWithError("no connection");
    return;
  }
  auto& c = **conn;
  const Bytes payload = Bytes::from_vector(std::vector<std::uint8_t>(100, 0x5a));
  constexpr int kBatch = 1000;
  std::int64_t trips = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    auto ok = run(io, [&]() -> asio::awaitable<bool> {
      for (int i = 0; i < kBatch; ++i) {
        if (!c.send_datagram(payload)) co_return false;
        if (!co_await c.read_datagram()) co_return false;
      }
      co_return true;
    }());
    if (!ok || !*ok) {
      state.SkipWithError("datagram lost or connection ended");
      return;
    }
    trips += kBatch;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  results.round_trips_per_s = static_cast<double>(trips) / secs;
  state.counters["round_trips_per_s"] = results.round_trips_per_s;
  c.close(0, "");
}
BENCHMARK(BM_DatagramRoundTrip100B)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_BulkStream(benchmark::State& state) {
  auto& srv = server();
  asio::io_context io;
  auto conn = run(io, connect(srv.port(), trusting(srv)));
  if (!conn || !*conn) {
    state.SkipWithError("no connection");
    return;
  }
  auto& c = **conn;
  constexpr std::size_t kTotal = 64 << 20, kChunk = 256 << 10;
  const Bytes block = Bytes::from_vector(std::vector<std::uint8_t>(kChunk, 0xa5));
  std::uint64_t bytes = 0;
  double secs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::int64_t stream_id = -1;
    auto ok = run(io, [&]() -> asio::awaitable<bool> {
      auto st = co_await c.open_uni();
      if (!st) co_return false;
      stream_id = st->id();
      for (std::size_t off = 0; off < kTotal; off += kChunk) {
        if (!co_await st->write_all(block)) co_return false;
      }
      co_return st->finish().has_value();
    }());
    if (!ok || !*ok) {
      state.SkipWithError("stream write failed");
      return;
    }
    // Done when the server has read the whole stream.
    std::optional<vesk_testing::json> end;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!end && Clock::now() < deadline) {
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
      end = srv.wait_event("stream_end", std::chrono::milliseconds(0),
                           [&](const auto& j) { return j["stream"] == stream_id; });
    }
    if (!end || (*end)["bytes"] != kTotal) {
      state.SkipWithError("server did not receive the stream");
      return;
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    secs += s;
    bytes += kTotal;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  results.bulk_mb_per_s = static_cast<double>(bytes) / 1e6 / secs;
  c.close(0, "");
}
BENCHMARK(BM_BulkStream)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double ours = median(results.ours_ms), example = median(results.example_ms);
  if (ours > 0 && example > 0) {
    std::printf(
        "\nhandshake (median): ours %.3f ms, ngtcp2 examples %.0f ms (1 ms resolution); "
        "ours / examples = %.3f (target <= 1.5)\n",
        ours, example, ours / example);
  }
  if (results.round_trips_per_s > 0) {
    std::printf("datagram round trips (100 B, one in flight): %.0f/s; / 10,000 target = %.2f\n",
                results.round_trips_per_s, results.round_trips_per_s / 10000);
  }
  if (results.bulk_mb_per_s > 0) {
    std::printf("bulk stream: %.1f MB/s; / 100 MB/s target = %.2f\n", results.bulk_mb_per_s,
                results.bulk_mb_per_s / 100);
  }
  benchmark::Shutdown();
  return 0;
}
