// Opening a WebTransport session on loopback (QUIC handshake, control streams, extended
// CONNECT, until the session id is known) beside the bare QUIC handshake to the same server in
// the same run. Prints the ratio of the medians over the repetitions (target: at most 2).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ruvo_common/quic/connect.hpp>
#include <ruvo_common/session/opening.hpp>
#include <ruvo_common/tls.hpp>
#include <string>

#include "../testing/voice_server/fixture/vesk_testing/test_server.hpp"
#include "median_reporter.hpp"
#include "run_coroutine.hpp"

namespace {

namespace quic = ruvo_common::quic;
namespace tls = ruvo_common::tls;
using Clock = std::chrono::steady_clock;

using vesk_bench::run;

// One server for the whole run, so both measures see the same peer.
struct Fixture {
  vesk_testing::TestServer server;
  quic::ClientConfig config;
  bool ok = false;
  Fixture() {
    if (!server.start({"--mode", "webtransport"})) {
      std::fprintf(stderr, "cannot start vesk-test-server: %s\n", server.error().c_str());
      return;
    }
    auto roots = tls::PlatformVerifier::from_pem_file(server.cert_path());
    if (!roots) return;
    config.tls = tls::tls_client_config({"h3"}, false, false, *roots);
    ok = true;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Lets the closing connections send their close before the next iteration starts, and reads
// the server's event lines: unread, they fill its output pipe and the server blocks.
void settle(asio::io_context& io, vesk_testing::TestServer& server) {
  io.restart();
  io.run_for(std::chrono::milliseconds(2));
  server.discard_lines();
}

void BM_QuicHandshake(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("no server");
  asio::io_context io(1);  // one thread, as the client pool runs it
  for (auto _ : state) {
    auto start = Clock::now();
    auto conn = run(io, quic::connect::quic_connect("127.0.0.1", f.server.port(), f.config));
    auto end = Clock::now();
    if (!conn || !*conn) return state.SkipWithError("handshake failed");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    (*conn)->close(0x100, "done");
    settle(io, f.server);
  }
}
BENCHMARK(BM_QuicHandshake)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_OpenWebTransportSession(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("no server");
  auto uri =
      *ruvo_common::uri::Uri::parse_https("https://127.0.0.1:" + std::to_string(f.server.port()));
  asio::io_context io(1);  // one thread, as the client pool runs it
  for (auto _ : state) {
    auto start = Clock::now();
    auto session = run(io, ruvo_common::session::connect(uri, f.config, "2.1.0",
                                                         ruvo_common::session::get_unique_id()));
    auto end = Clock::now();
    if (!session || !*session) return state.SkipWithError("session opening failed");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    (*session)->connection.close(0x100, "done");
    settle(io, f.server);
  }
}
BENCHMARK(BM_OpenWebTransportSession)
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vesk_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto session = reporter.median("BM_OpenWebTransportSession", "real_time");
  auto handshake = reporter.median("BM_QuicHandshake", "real_time");
  if (session && handshake && *handshake > 0) {
    std::printf(
        "\nopen WebTransport session %.3f ms / bare QUIC handshake %.3f ms (loopback, medians): "
        "%.3f (target <= 2)\n",
        *session, *handshake, *session / *handshake);
  }
  benchmark::Shutdown();
  return 0;
}
