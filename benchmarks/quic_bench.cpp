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
#include "sample_stats.hpp"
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
constexpr std::uint64_t kBulkBytes = 64 << 20;

using vesk_bench::median;

// The calling thread's CPU time: on a loaded machine it moves far less than the wall clock,
// and the client's share of a handshake is all on this thread.
double cpu_ms() { return vesk_bench::thread_cpu_seconds() * 1e3; }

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
  double ms = 0;          // wall clock
  double cpu = 0;         // the calling thread's processor time: the client's whole share
  double server_cpu = 0;  // the server process's, over the same span
};

// The processor time of the server process `server`, in milliseconds.
double server_cpu_ms(pid_t server) { return raw::process_cpu_seconds(server) * 1e3; }

// The raw client against `port`, closing its connection after the timing as it goes.
std::optional<Timed> raw_handshake(std::uint16_t port, const std::string& ca, pid_t server) {
  auto start = Clock::now();
  double s0 = server_cpu_ms(server);
  double c0 = cpu_ms();
  auto c = raw::Client::connect(port, ca, {}, kTimeout);
  Timed t{ms_since(start), cpu_ms() - c0, server_cpu_ms(server) - s0};
  if (!c) return std::nullopt;
  return t;
}

// Our client against `port`. The close, its packet, its closing period and the connection's end
// are settled after the timing, as the raw client's close is: none of it runs inside the next
// handshake.
std::optional<Timed> our_handshake(asio::io_context& io, std::uint16_t port,
                                   const quic::ClientConfig& config, pid_t server) {
  auto start = Clock::now();
  double s0 = server_cpu_ms(server);
  double c0 = cpu_ms();
  auto conn = run(io, connect(port, config));
  Timed t{ms_since(start), cpu_ms() - c0, server_cpu_ms(server) - s0};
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
  const pid_t raw_pid = raw_server().pid(), our_pid = srv.pid();
  asio::io_context io(1);  // one thread, as the client pool runs it
  enum Kind { kRaw, kOurs, kOurClient, kOurServer, kKinds };
  constexpr const char* kNames[kKinds] = {"raw", "ours", "our_client", "our_server"};
  auto once = [&](int kind) {
    switch (kind) {
      case kRaw:
        return raw_handshake(raw_port, ca, raw_pid);
      case kOurs:
        return our_handshake(io, our_port, config, our_pid);
      case kOurClient:
        return our_handshake(io, raw_port, config, raw_pid);
      default:
        return raw_handshake(our_port, ca, our_pid);
    }
  };
  for (int k = 0; k < kKinds; ++k) once(k);  // warm-up, not measured
  std::vector<double> ms[kKinds], cpu[kKinds], server_cpu[kKinds];
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kKinds; ++i) {
      int kind = (i + round) % kKinds;
      auto t = once(kind);
      auto end = Clock::now();
      if (!t) return state.SkipWithError("handshake failed");
      ms[kind].push_back(t->ms);
      cpu[kind].push_back(t->cpu);
      server_cpu[kind].push_back(t->server_cpu);
      if (kind == kOurs) state.SetIterationTime(t->ms / 1000);
      quiet_after(end, state);
    }
    ++round;
  }
  srv.discard_lines();
  for (int k = 0; k < kKinds; ++k) {
    state.counters[std::string(kNames[k]) + "_ms"] = median(ms[k]);
    state.counters[std::string(kNames[k]) + "_cpu"] = median(cpu[k]);
    state.counters[std::string(kNames[k]) + "_server_cpu"] = median(server_cpu[k]);
  }
}
BENCHMARK(BM_Handshakes)->UseManualTime()->Iterations(kHandshakes)->Unit(benchmark::kMillisecond);

// Both pairs with no pause between handshakes, hot, taking turns: what the quiet time costs a
// handshake, and how the two compare when neither goes cold. Our client does not wait out the
// closing period here: the closed connection's packet is sent and its timer left to run beside
// the next handshake (a timer, no work), and every closing period is finished after the run.
void BM_HandshakesBackToBack(benchmark::State& state) {
  auto& srv = transport_server();
  const std::string ca = srv.cert_path();
  const auto config = trusting(srv);
  asio::io_context io(1);
  std::vector<quic::Connection> closing;
  auto ours = [&]() -> std::optional<Timed> {
    auto start = Clock::now();
    double s0 = server_cpu_ms(srv.pid());
    double c0 = cpu_ms();
    auto conn = run(io, connect(srv.port(), config));
    Timed t{ms_since(start), cpu_ms() - c0, server_cpu_ms(srv.pid()) - s0};
    if (!conn || !*conn) return std::nullopt;
    (*conn)->close(0, "");
    io.restart();
    io.poll();  // the close packet goes out
    closing.push_back(std::move(**conn));
    return t;
  };
  auto bare = [&] { return raw_handshake(raw_server().port(), ca, raw_server().pid()); };
  bare();  // warm-up, not measured
  ours();
  std::vector<double> ms[2], cpu[2], server_cpu[2];
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      const int kind = (i + round) % 2;  // 0: raw, 1: ours
      auto t = kind ? ours() : bare();
      if (!t) return state.SkipWithError("handshake failed");
      if (kind) state.SetIterationTime(t->ms / 1000);
      ms[kind].push_back(t->ms);
      cpu[kind].push_back(t->cpu);
      server_cpu[kind].push_back(t->server_cpu);
    }
    ++round;
  }
  closing.clear();
  finish_closes(io);
  srv.discard_lines();
  for (int k = 0; k < 2; ++k) {
    const std::string name = k ? "ours" : "raw";
    state.counters[name + "_ms"] = median(ms[k]);
    state.counters[name + "_cpu"] = median(cpu[k]);
    state.counters[name + "_server_cpu"] = median(server_cpu[k]);
  }
}
BENCHMARK(BM_HandshakesBackToBack)
    ->UseManualTime()
    ->Iterations(kHandshakes)
    ->Unit(benchmark::kMillisecond);

// The transfer benchmarks below alternate the bare loop and ours block by block, starting with
// each in turn, so drift on a shared machine moves both alike; each prints the medians of its
// blocks.

// Runs one block of the bare loop and one of ours per iteration, starting with each in turn,
// and records each block's `amount` over its seconds; false when a block failed.
template <class Raw, class Ours>
bool alternate(benchmark::State& state, double amount, Raw raw, Ours ours,
               std::vector<double>& raw_rate, std::vector<double>& our_rate) {
  int block = 0;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      const bool mine = (i + block) % 2 == 1;
      auto start = Clock::now();
      if (!(mine ? ours() : raw())) return false;
      const double secs = ms_since(start) / 1000;
      (mine ? our_rate : raw_rate).push_back(amount / secs);
      if (mine) state.SetIterationTime(secs);
    }
    ++block;
  }
  return true;
}

// Round trips of one 100-byte datagram, one in flight: blocks of `kRoundTripBlock`.
constexpr int kRoundTripBlock = 2000;
constexpr int kRoundTripBlocks = 10;  // of each

void BM_DatagramRoundTrips(benchmark::State& state) {
  auto& srv = transport_server();
  auto raw_client = raw::Client::connect(raw_server().port(), srv.cert_path(), {}, kTimeout);
  if (!raw_client) return state.SkipWithError("no raw connection");
  asio::io_context io(1);  // one thread, as the client pool runs it
  auto conn = run(io, connect(srv.port(), trusting(srv)));
  if (!conn || !*conn) return state.SkipWithError("no connection");
  auto& c = **conn;
  const std::vector<std::uint8_t> raw_payload(100, 0x5a);
  const Bytes payload = Bytes::copy_from(std::span<const std::uint8_t>(raw_payload));
  auto raw_block = [&] {
    for (int i = 0; i < kRoundTripBlock; ++i) {
      raw_client->send_datagram(raw_payload);
      if (!raw_client->recv_datagram(kTimeout)) return false;
    }
    return true;
  };
  auto our_block = [&] {
    auto ok = run(io, [&]() -> asio::awaitable<bool> {
      for (int i = 0; i < kRoundTripBlock; ++i) {
        if (!c.send_datagram(payload)) co_return false;
        if (!co_await c.read_datagram()) co_return false;
      }
      co_return true;
    }());
    return ok && *ok;
  };
  std::vector<double> raw_rate, our_rate;
  if (!alternate(state, kRoundTripBlock, raw_block, our_block, raw_rate, our_rate)) {
    return state.SkipWithError("datagram lost or connection ended");
  }
  state.counters["raw_per_s"] = median(raw_rate);
  state.counters["ours_per_s"] = median(our_rate);
  c.close(0, "");
  finish_closes(io);
}
BENCHMARK(BM_DatagramRoundTrips)
    ->UseManualTime()
    ->Iterations(kRoundTripBlocks)
    ->Unit(benchmark::kMillisecond);

// Batching off on both sides (client and server) for the comparison with the plain raw loop.
vesk_testing::TestServer& unbatched_server() {
  static vesk_testing::TestServer s;
  static vesk_testing::TestServer& started =
      vesk_bench::start_or_exit(s, {"--record-limit", "0", "--no-udp-batching"});
  return started;
}

// One 64 MiB stream per block, done when every byte and the end are acknowledged; three blocks
// each of the bare loop and ours. `batching`: GSO and recvmmsg on both clients and servers.
void bulk(benchmark::State& state, bool batching) {
  auto& raw_srv = batching ? raw_server_batched() : raw_server();
  auto& srv = batching ? transport_server() : unbatched_server();
  raw::Options options{.batching = batching};
  auto raw_client =
      raw::Client::connect(raw_srv.port(), transport_server().cert_path(), options, kTimeout);
  if (!raw_client) return state.SkipWithError("no raw connection");
  asio::io_context io(1);  // one thread, as the client pool runs it
  auto config = trusting(srv);
  config.transport.udp_batching = batching;
  auto conn = run(io, connect(srv.port(), config));
  if (!conn || !*conn) return state.SkipWithError("no connection");
  auto& c = **conn;
  constexpr std::size_t kChunk = 256 << 10;
  const Bytes block_data = Bytes::from_vector(std::vector<std::uint8_t>(kChunk, 0xa5));
  auto our_stream = [&] {
    auto ok = run(io, [&]() -> asio::awaitable<bool> {
      auto st = co_await c.open_uni();
      if (!st) co_return false;
      for (std::uint64_t off = 0; off < kBulkBytes; off += kChunk) {
        if (!co_await st->write_all(block_data)) co_return false;
      }
      if (!st->finish()) co_return false;
      auto stopped = co_await st->stopped();
      co_return stopped && !*stopped;
    }());
    return ok && *ok;
  };
  auto raw_stream = [&] { return raw_client->send_stream(kBulkBytes, std::chrono::seconds(30)); };
  std::vector<double> raw_rate, our_rate;
  if (!alternate(state, static_cast<double>(kBulkBytes) / 1e6, raw_stream, our_stream, raw_rate,
                 our_rate)) {
    return state.SkipWithError("stream not acknowledged");
  }
  state.counters["raw_MB_per_s"] = median(raw_rate);
  state.counters["ours_MB_per_s"] = median(our_rate);
  state.counters["raw_packets_per_send"] = static_cast<double>(raw_client->conn().packets_sent) /
                                           static_cast<double>(raw_client->conn().send_calls);
  state.counters["ours_lost"] = static_cast<double>(c.stats().lost_packets);
  c.close(0, "");
  finish_closes(io);
  srv.discard_lines();
}

void BM_Bulk(benchmark::State& state) { bulk(state, false); }
BENCHMARK(BM_Bulk)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BulkBatched(benchmark::State& state) { bulk(state, true); }
BENCHMARK(BM_BulkBatched)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vesk_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nmedians of the repetitions:\n");
  auto pair = [&](const char* what, const char* bench, const char* ours, const char* base,
                  const char* unit, const char* target) {
    auto a = reporter.median(bench, ours), b = reporter.median(bench, base);
    if (!a || !b || *b == 0) return;
    std::printf("%-30s ours %9.3f %-4s raw %9.3f %-4s ours/raw %.3f (target %s)\n", what, *a, unit,
                *b, unit, *a / *b, target);
  };
  pair("handshake (warm)", "BM_Handshakes", "ours_ms", "raw_ms", "ms", "<= 1.3");
  pair("  our client, raw server", "BM_Handshakes", "our_client_ms", "raw_ms", "ms", "reported");
  pair("  raw client, our server", "BM_Handshakes", "our_server_ms", "raw_ms", "ms", "reported");
  // Processor time per handshake on each side, beside the wall times above: after the quiet
  // time the wall clock also counts cold caches, on both sides alike.
  std::printf("CPU per handshake (ms)         client  server   (wall)\n");
  for (const char* kind : {"raw", "ours", "our_client", "our_server"}) {
    const std::string k = kind;
    auto c = reporter.median("BM_Handshakes", k + "_cpu");
    auto sc = reporter.median("BM_Handshakes", k + "_server_cpu");
    auto w = reporter.median("BM_Handshakes", k + "_ms");
    if (c && sc && w) std::printf("  %-28s %6.3f  %6.3f  (%6.3f)\n", kind, *c, *sc, *w);
  }
  for (const char* kind : {"raw", "ours"}) {
    const std::string k = kind;
    auto c = reporter.median("BM_HandshakesBackToBack", k + "_cpu");
    auto sc = reporter.median("BM_HandshakesBackToBack", k + "_server_cpu");
    auto w = reporter.median("BM_HandshakesBackToBack", k + "_ms");
    if (c && sc && w) {
      std::printf("  %-28s %6.3f  %6.3f  (%6.3f)\n", (k + ", back to back").c_str(), *c, *sc, *w);
    }
  }
  pair("  client CPU, ours", "BM_Handshakes", "ours_cpu", "raw_cpu", "ms", "reported");
  pair("  server CPU, ours", "BM_Handshakes", "ours_server_cpu", "raw_server_cpu", "ms",
       "reported");
  pair("  client CPU, raw server", "BM_Handshakes", "our_client_cpu", "raw_cpu", "ms", "reported");
  pair("  server CPU, raw client", "BM_Handshakes", "our_server_server_cpu", "raw_server_cpu", "ms",
       "reported");
  pair("handshake back to back", "BM_HandshakesBackToBack", "ours_ms", "raw_ms", "ms", "reported");
  pair("  client CPU, back to back", "BM_HandshakesBackToBack", "ours_cpu", "raw_cpu", "ms",
       "reported");
  pair("  server CPU, back to back", "BM_HandshakesBackToBack", "ours_server_cpu", "raw_server_cpu",
       "ms", "reported");
  if (auto quiet = reporter.median("BM_Handshakes", "raw_ms"),
      hot = reporter.median("BM_HandshakesBackToBack", "raw_ms");
      quiet && hot && *hot > 0) {
    std::printf("bare handshake after the quiet time / back to back: %.2f\n", *quiet / *hot);
  }
  if (auto quiet = reporter.median("BM_Handshakes", "raw_cpu"),
      hot = reporter.median("BM_HandshakesBackToBack", "raw_cpu");
      quiet && hot && *hot > 0) {
    std::printf("bare client CPU after the quiet time / back to back: %.2f\n", *quiet / *hot);
  }
  pair("datagram round trips (100 B)", "BM_DatagramRoundTrips", "ours_per_s", "raw_per_s", "/s",
       ">= 0.95");
  pair("bulk stream, no batching", "BM_Bulk", "ours_MB_per_s", "raw_MB_per_s", "MB/s", ">= 1.0");
  pair("bulk stream, GSO + recvmmsg", "BM_BulkBatched", "ours_MB_per_s", "raw_MB_per_s", "MB/s",
       "reported");
  if (auto batched = reporter.median("BM_BulkBatched", "ours_MB_per_s"),
      plain = reporter.median("BM_Bulk", "ours_MB_per_s");
      batched && plain && *plain > 0) {
    std::printf("ours batched / ours unbatched: %.2f\n", *batched / *plain);
  }
  benchmark::Shutdown();
  return 0;
}
