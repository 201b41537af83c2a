// The QUIC layer against vesk-test-server on 127.0.0.1, each figure beside a bare ngtcp2 +
// GnuTLS loop (raw_quic/) doing the same in the same run with the same certificate: warm
// handshake time, 100-byte datagram round trips with one in flight, and bulk stream throughput.
// Ratio lines come from the medians of the repetitions (--benchmark_repetitions=N).
// Targets: handshake <= 1.3x the raw one, round trips >= 0.95x, bulk >= 1.0x.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <ruvo_common/quic/client.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/tls.hpp>
#include <string>
#include <thread>
#include <vector>

#include "median_reporter.hpp"
#include "raw_quic/raw_quic.hpp"
#include "run_coroutine.hpp"
#include "transport_servers.hpp"

namespace {

namespace quic = ruvo_common::quic;
namespace tls = ruvo_common::tls;
namespace raw = vesk_bench::raw;
using ruvo_common::Bytes;
using Clock = std::chrono::steady_clock;
using vesk_bench::run;

constexpr auto kTimeout = std::chrono::seconds(10);
constexpr int kHandshakes = 40;
constexpr int kRoundTrips = 20000;
constexpr std::uint64_t kBulkBytes = 64 << 20;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The calling thread's CPU time: on a loaded machine it moves far less than the wall clock,
// and the client's share of a handshake is all on this thread.
double cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using vesk_bench::raw_server;
using vesk_bench::raw_server_batched;
using vesk_bench::transport_server;

quic::ClientConfig trusting(const vesk_testing::TestServer& server) {
  quic::ClientConfig config;
  config.tls = tls::tls_client_config({"h3"}, false, false,
                                      *tls::PlatformVerifier::from_pem_file(server.cert_path()));
  return config;
}

[[nodiscard]] asio::awaitable<std::expected<quic::Connection, quic::ConnectionError>> connect(
    std::uint16_t port, quic::ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  auto conn = quic::start_client(std::move(socket), {asio::ip::make_address("127.0.0.1"), port},
                                 "localhost", config);
  if (!conn) co_return std::unexpected(quic::ConnectionError::timed_out());
  auto done = co_await conn->handshake();
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(*conn);
}

// Lets closed connections finish their closing period, so none of them retransmits into the
// next measurement (returns as soon as the context has nothing left to do).
void finish_closes(asio::io_context& io) {
  io.restart();
  io.run_for(std::chrono::seconds(2));
}

// Every handshake is followed by the same quiet time before the next one starts. Ours has to
// wait out each connection's closing period (three probe timeouts, about 80 ms on loopback)
// before the next one, and in that pause the processor's caches and branch predictors go cold; a
// bare loop that went straight on would stay hot and run the same instructions about 1.6x
// faster, flattering itself.
constexpr auto kQuiet = std::chrono::milliseconds(150);

// Waits until `kQuiet` after `end`; counts the handshakes whose settling took longer than that.
void quiet_after(Clock::time_point end, benchmark::State& state) {
  if (Clock::now() > end + kQuiet) state.counters["quiet_overruns"] += 1;
  std::this_thread::sleep_until(end + kQuiet);
}

struct Timed {
  double ms = 0;   // wall clock
  double cpu = 0;  // the calling thread's processor time: the client's whole share
};

// The raw client against `port`, closing its connection after the timing as it goes.
std::optional<Timed> raw_handshake(std::uint16_t port, const std::string& ca) {
  auto start = Clock::now();
  double c0 = cpu_ms();
  auto c = raw::Client::connect(port, ca, {}, kTimeout);
  Timed t{ms_since(start), cpu_ms() - c0};
  if (!c) return std::nullopt;
  return t;
}

// Our client against `port`. The close, its packet, its closing period and the connection's end
// are settled after the timing, as the raw client's close is: none of it runs inside the next
// handshake.
std::optional<Timed> our_handshake(asio::io_context& io, std::uint16_t port,
                                   const quic::ClientConfig& config) {
  auto start = Clock::now();
  double c0 = cpu_ms();
  auto conn = run(io, connect(port, config));
  Timed t{ms_since(start), cpu_ms() - c0};
  if (!conn || !*conn) return std::nullopt;
  (*conn)->close(0, "");
  conn.reset();
  finish_closes(io);
  return t;
}

// The four pairings of client and server, one handshake each per iteration in a rotating order,
// so a machine that speeds up or slows down during the run moves all of them alike: the bare
// pair, ours, and the two halves apart (our client against the raw server, the raw client
// against ours).
void BM_Handshakes(benchmark::State& state) {
  auto& srv = transport_server();
  const std::string ca = srv.cert_path();
  const auto config = trusting(srv);
  const std::uint16_t raw_port = raw_server().port(), our_port = srv.port();
  asio::io_context io(1);  // one thread, as the client pool runs it
  enum Kind { kRaw, kOurs, kOurClient, kOurServer, kKinds };
  constexpr const char* kNames[kKinds] = {"raw", "ours", "our_client", "our_server"};
  auto once = [&](int kind) {
    switch (kind) {
      case kRaw:
        return raw_handshake(raw_port, ca);
      case kOurs:
        return our_handshake(io, our_port, config);
      case kOurClient:
        return our_handshake(io, raw_port, config);
      default:
        return raw_handshake(our_port, ca);
    }
  };
  for (int k = 0; k < kKinds; ++k) once(k);  // warm-up, not measured
  std::vector<double> ms[kKinds], cpu[kKinds];
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kKinds; ++i) {
      int kind = (i + round) % kKinds;
      auto t = once(kind);
      auto end = Clock::now();
      if (!t) return state.SkipWithError("handshake failed");
      ms[kind].push_back(t->ms);
      cpu[kind].push_back(t->cpu);
      if (kind == kOurs) state.SetIterationTime(t->ms / 1000);
      quiet_after(end, state);
    }
    ++round;
  }
  srv.discard_lines();
  for (int k = 0; k < kKinds; ++k) {
    state.counters[std::string(kNames[k]) + "_ms"] = median(ms[k]);
    state.counters[std::string(kNames[k]) + "_cpu"] = median(cpu[k]);
  }
}
BENCHMARK(BM_Handshakes)->UseManualTime()->Iterations(kHandshakes)->Unit(benchmark::kMillisecond);

// The bare pair with no pause between handshakes, hot: what the quiet time costs a handshake.
void BM_HandshakeRawBackToBack(benchmark::State& state) {
  const std::string ca = transport_server().cert_path();
  raw_handshake(raw_server().port(), ca);  // warm-up, not measured
  std::vector<double> ms;
  for (auto _ : state) {
    auto t = raw_handshake(raw_server().port(), ca);
    if (!t) return state.SkipWithError("raw client's handshake failed");
    state.SetIterationTime(t->ms / 1000);
    ms.push_back(t->ms);
  }
  state.counters["raw_ms"] = median(ms);
}
BENCHMARK(BM_HandshakeRawBackToBack)
    ->UseManualTime()
    ->Iterations(kHandshakes)
    ->Unit(benchmark::kMillisecond);

void BM_DatagramRoundTripRaw(benchmark::State& state) {
  auto c = raw::Client::connect(raw_server().port(), transport_server().cert_path(), {}, kTimeout);
  if (!c) return state.SkipWithError("no connection");
  std::vector<std::uint8_t> payload(100, 0x5a);
  double secs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      c->send_datagram(payload);
      if (!c->recv_datagram(kTimeout)) return state.SkipWithError("datagram lost");
    }
    secs += ms_since(start) / 1000;
    state.SetIterationTime(ms_since(start) / 1000);
  }
  state.counters["round_trips_per_s"] = kRoundTrips * state.iterations() / secs;
}
BENCHMARK(BM_DatagramRoundTripRaw)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DatagramRoundTripOurs(benchmark::State& state) {
  auto& srv = transport_server();
  asio::io_context io(1);  // one thread, as the client pool runs it
  auto conn = run(io, connect(srv.port(), trusting(srv)));
  if (!conn || !*conn) return state.SkipWithError("no connection");
  auto& c = **conn;
  const Bytes payload = Bytes::from_vector(std::vector<std::uint8_t>(100, 0x5a));
  double secs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto ok = run(io, [&]() -> asio::awaitable<bool> {
      for (int i = 0; i < kRoundTrips; ++i) {
        if (!c.send_datagram(payload)) co_return false;
        if (!co_await c.read_datagram()) co_return false;
      }
      co_return true;
    }());
    if (!ok || !*ok) return state.SkipWithError("datagram lost or connection ended");
    secs += ms_since(start) / 1000;
    state.SetIterationTime(ms_since(start) / 1000);
  }
  state.counters["round_trips_per_s"] = kRoundTrips * state.iterations() / secs;
  c.close(0, "");
  finish_closes(io);
}
BENCHMARK(BM_DatagramRoundTripOurs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void bulk_raw(benchmark::State& state, raw::Options options) {
  auto& srv = options.batching ? raw_server_batched() : raw_server();
  auto c = raw::Client::connect(srv.port(), transport_server().cert_path(), options, kTimeout);
  if (!c) return state.SkipWithError("no connection");
  double secs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!c->send_stream(kBulkBytes, std::chrono::seconds(30))) {
      return state.SkipWithError("stream not acknowledged");
    }
    secs += ms_since(start) / 1000;
    state.SetIterationTime(ms_since(start) / 1000);
  }
  state.counters["MB_per_s"] = static_cast<double>(kBulkBytes * state.iterations()) / 1e6 / secs;
  state.counters["packets_per_send"] =
      static_cast<double>(c->conn().packets_sent) / static_cast<double>(c->conn().send_calls);
}

void BM_BulkRaw(benchmark::State& state) { bulk_raw(state, {}); }
BENCHMARK(BM_BulkRaw)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BulkRawBatched(benchmark::State& state) { bulk_raw(state, {.batching = true}); }
BENCHMARK(BM_BulkRawBatched)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Batching off on both sides (client and server) for the comparison with the plain raw loop.
vesk_testing::TestServer& unbatched_server() {
  static vesk_testing::TestServer s;
  static vesk_testing::TestServer& started =
      vesk_bench::start_or_exit(s, {"--record-limit", "0", "--no-udp-batching"});
  return started;
}

void bulk_ours(benchmark::State& state, vesk_testing::TestServer& srv, bool batching) {
  asio::io_context io(1);  // one thread, as the client pool runs it
  auto config = trusting(srv);
  config.transport.udp_batching = batching;
  auto conn = run(io, connect(srv.port(), config));
  if (!conn || !*conn) return state.SkipWithError("no connection");
  auto& c = **conn;
  constexpr std::size_t kChunk = 256 << 10;
  const Bytes block = Bytes::from_vector(std::vector<std::uint8_t>(kChunk, 0xa5));
  double secs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // Done when every byte and the end are acknowledged, as for the raw loop.
    auto ok = run(io, [&]() -> asio::awaitable<bool> {
      auto st = co_await c.open_uni();
      if (!st) co_return false;
      for (std::uint64_t off = 0; off < kBulkBytes; off += kChunk) {
        if (!co_await st->write_all(block)) co_return false;
      }
      if (!st->finish()) co_return false;
      auto stopped = co_await st->stopped();
      co_return stopped && !*stopped;
    }());
    if (!ok || !*ok) return state.SkipWithError("stream not acknowledged");
    secs += ms_since(start) / 1000;
    state.SetIterationTime(ms_since(start) / 1000);
  }
  state.counters["MB_per_s"] = static_cast<double>(kBulkBytes * state.iterations()) / 1e6 / secs;
  state.counters["packets"] = static_cast<double>(c.stats().udp_tx_datagrams);
  state.counters["lost"] = static_cast<double>(c.stats().lost_packets);
  c.close(0, "");
  finish_closes(io);
  srv.discard_lines();
}

void BM_BulkOurs(benchmark::State& state) { bulk_ours(state, unbatched_server(), false); }
BENCHMARK(BM_BulkOurs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BulkOursBatched(benchmark::State& state) { bulk_ours(state, transport_server(), true); }
BENCHMARK(BM_BulkOursBatched)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void print_ratio(const vesk_bench::MedianReporter& r, const char* what, const char* ours,
                 const char* base, const char* counter, const char* unit, const char* target) {
  auto a = r.median(ours, counter), b = r.median(base, counter);
  if (!a || !b || *b == 0) return;
  std::printf("%-30s ours %9.3f %-4s raw %9.3f %-4s ours/raw %.3f (target %s)\n", what, *a, unit,
              *b, unit, *a / *b, target);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vesk_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nmedians of the repetitions:\n");
  auto handshake = [&](const char* what, const char* ours, const char* base, const char* target) {
    auto a = reporter.median("BM_Handshakes", ours), b = reporter.median("BM_Handshakes", base);
    if (!a || !b || *b == 0) return;
    std::printf("%-30s ours %9.3f ms   raw %9.3f ms   ours/raw %.3f (target %s)\n", what, *a, *b,
                *a / *b, target);
  };
  handshake("handshake (warm)", "ours_ms", "raw_ms", "<= 1.3");
  handshake("  our client, raw server", "our_client_ms", "raw_ms", "reported");
  handshake("  raw client, our server", "our_server_ms", "raw_ms", "reported");
  handshake("  client CPU, raw server", "our_client_cpu", "raw_cpu", "reported");
  if (auto quiet = reporter.median("BM_Handshakes", "raw_ms"),
      hot = reporter.median("BM_HandshakeRawBackToBack", "raw_ms");
      quiet && hot && *hot > 0) {
    std::printf("bare handshake after the quiet time / back to back: %.2f\n", *quiet / *hot);
  }
  print_ratio(reporter, "datagram round trips (100 B)", "BM_DatagramRoundTripOurs",
              "BM_DatagramRoundTripRaw", "round_trips_per_s", "/s", ">= 0.95");
  print_ratio(reporter, "bulk stream, no batching", "BM_BulkOurs", "BM_BulkRaw", "MB_per_s", "MB/s",
              ">= 1.0");
  print_ratio(reporter, "bulk stream, GSO + recvmmsg", "BM_BulkOursBatched", "BM_BulkRawBatched",
              "MB_per_s", "MB/s", "reported");
  if (auto batched = reporter.median("BM_BulkOursBatched", "MB_per_s"),
      plain = reporter.median("BM_BulkOurs", "MB_per_s");
      batched && plain && *plain > 0) {
    std::printf("ours batched / ours unbatched: %.2f\n", *batched / *plain);
  }
  benchmark::Shutdown();
  return 0;
}
