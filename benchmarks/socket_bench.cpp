// Peer sockets between two clients of one room on vesk-test-server (room mode), the server
// relaying between them: reliable throughput of one socket (64 MiB in 1 MiB messages, from the
// first send until the other client holds the last byte) beside the bulk throughput of one
// bare QUIC stream to the server (raw mode), measured the same way as the QUIC benchmark in the
// same run; and unreliable messages of 100 bytes: send calls per second on the caller's
// thread beside the room's own datagram send of the same size, and messages delivered per
// second with the share lost. Prints the ratios.
//
// The two throughputs run as three repetitions each, interleaved in random order, so that a
// busy machine weighs on both alike; the ratio is taken per pair of repetitions (the i-th of
// each) and printed as the median with its range.
//
// Beside each throughput goes the processor time per megabyte of the clients (this process)
// and of the server, over the same span. Pinned to a few cores, the relayed socket does the
// bare stream's work twice (two hops: sealed, sent, received and opened twice) with three
// threads instead of two, so its throughput is bound by the ratio of the two CPU costs; the
// figure shows how far from that bound the socket runs and where its extra work sits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_client_lib/socket/socket.hpp>
#include <ruvo_common/quic/client.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/tls.hpp>
#include <ruvo_common/token/token.hpp>
#include <string>
#include <thread>
#include <vector>
#include <vesk_testing/impaired_path.hpp>

#include "../testing/voice_server/fixture/vesk_testing/test_server.hpp"
#include "run_coroutine.hpp"
#include "socket_bench_cpu.hpp"

namespace {

namespace quic = ruvo_common::quic;
namespace room_api = ruvo_common::api::ruvo::room;
using namespace ruvo_client_lib;
using ruvo_common::Bytes;
using Clock = std::chrono::steady_clock;

// Processor time of one path, summed over its repetitions.
struct CpuUse {
  vesk_bench::CpuNanos clients{0};
  vesk_bench::CpuNanos server{0};
  std::uint64_t bytes = 0;

  // Milliseconds per megabyte moved.
  double client_ms_per_mb() const { return per_mb(clients); }
  double server_ms_per_mb() const { return per_mb(server); }
  double total_ms_per_mb() const { return per_mb(clients + server); }

 private:
  double per_mb(vesk_bench::CpuNanos t) const {
    return bytes == 0 ? 0
                      : static_cast<double>(t.count()) / 1e6 / (static_cast<double>(bytes) / 1e6);
  }
};

// Takes the processor time of this process and of the server over one timed span.
class CpuSpan {
 public:
  explicit CpuSpan(pid_t server)
      : server_(server), own_(vesk_bench::own_cpu()), theirs_(vesk_bench::process_cpu(server)) {}
  void add_to(CpuUse& use, std::uint64_t bytes) const {
    use.clients += vesk_bench::own_cpu() - own_;
    use.server += vesk_bench::process_cpu(server_) - theirs_;
    use.bytes += bytes;
  }

 private:
  pid_t server_;
  vesk_bench::CpuNanos own_, theirs_;
};

struct Results {
  std::vector<double> bulk_mb_per_s;    // per repetition, in the order run
  std::vector<double> socket_mb_per_s;  // per repetition, in the order run
  CpuUse bulk_cpu, socket_cpu;
  double sends_per_s = 0;
  double delivered_per_s = 0;
  double lost_share = 0;
  double room_datagrams_per_s = 0;
  double delayed_mb_per_s = 0;
} results;

constexpr int kRepetitions = 3;

// "median [min-max]" of `values` (not empty).
std::string spread(std::vector<double> values, const char* format) {
  std::sort(values.begin(), values.end());
  const double median = values.size() % 2 == 1
                            ? values[values.size() / 2]
                            : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
  char out[96];
  std::snprintf(out, sizeof out, format, median, values.front(), values.back());
  return out;
}

// ---- baseline: one bare QUIC stream to the raw-mode server ----

vesk_testing::TestServer* raw_server() {
  static vesk_testing::TestServer s;
  static bool started = s.start({"--record-limit", "0"});
  return started ? &s : nullptr;
}

[[nodiscard]] asio::awaitable<std::expected<quic::Connection, quic::ConnectionError>> connect_raw(
    const vesk_testing::TestServer& server, std::uint16_t port = 0) {
  auto ex = co_await asio::this_coro::executor;
  quic::ClientConfig config;
  config.tls = ruvo_common::tls::tls_client_config(
      {"h3"}, false, false, *ruvo_common::tls::PlatformVerifier::from_pem_file(server.cert_path()));
  asio::ip::udp::socket socket(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  auto conn = quic::start_client(std::move(socket),
                                 {asio::ip::make_address("127.0.0.1"), port ? port : server.port()},
                                 "localhost", config);
  if (!conn) co_return std::unexpected(quic::ConnectionError::timed_out());
  auto done = co_await conn->handshake();
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(*conn);
}

constexpr std::size_t kTotal = 64 << 20;

// Sends `total` bytes on a new stream of `c` in blocks of 256 KiB and waits until the server
// holds them all. An error text on failure.
std::optional<const char*> send_one_stream(asio::io_context& io, quic::Connection& c,
                                           vesk_testing::TestServer& srv, std::size_t total) {
  constexpr std::size_t kChunk = 256 << 10;
  static const Bytes block = Bytes::from_vector(std::vector<std::uint8_t>(kChunk, 0xa5));
  std::int64_t stream_id = -1;
  auto ok = vesk_bench::run(io, [&]() -> asio::awaitable<bool> {
    auto st = co_await c.open_uni();
    if (!st) co_return false;
    stream_id = st->id();
    for (std::size_t off = 0; off < total; off += kChunk) {
      if (!co_await st->write_all(block)) co_return false;
    }
    co_return st->finish().has_value();
  }());
  if (!ok || !*ok) return "stream write failed";
  std::optional<vesk_testing::json> end;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!end && Clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(1));
    end = srv.wait_event("stream_end", std::chrono::milliseconds(0),
                         [&](const auto& j) { return j["stream"] == stream_id; });
  }
  if (!end || (*end)["bytes"] != total) return "server did not receive the stream";
  return std::nullopt;
}

void BM_BulkStream(benchmark::State& state) {
  auto* srv = raw_server();
  if (!srv) {
    state.SkipWithError("no raw server");
    return;
  }
  asio::io_context io;
  auto conn = vesk_bench::run(io, connect_raw(*srv));
  if (!conn || !*conn) {
    state.SkipWithError("no connection");
    return;
  }
  auto& c = **conn;
  std::uint64_t bytes = 0;
  double secs = 0;
  for (auto _ : state) {
    const CpuSpan cpu(srv->pid());
    auto start = Clock::now();
    if (auto failed = send_one_stream(io, c, *srv, kTotal)) return state.SkipWithError(*failed);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    cpu.add_to(results.bulk_cpu, kTotal);
    state.SetIterationTime(s);
    secs += s;
    bytes += kTotal;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  results.bulk_mb_per_s.push_back(static_cast<double>(bytes) / 1e6 / secs);
  c.close(0, "");
}
BENCHMARK(BM_BulkStream)
    ->UseManualTime()
    ->Iterations(5)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);

// The same stream over a path with a round trip of 20 ms: what the flow-control windows
// allow once the round trip, not the processor, sets the pace.
void BM_BulkStreamRoundTrip20ms(benchmark::State& state) {
  auto* srv = raw_server();
  if (!srv) {
    state.SkipWithError("no raw server");
    return;
  }
  vesk_testing::ImpairedPath proxy(srv->port(), {.one_way = std::chrono::milliseconds(10)});
  if (proxy.port() == 0) {
    state.SkipWithError("no proxy");
    return;
  }
  asio::io_context io;
  auto conn = vesk_bench::run(io, connect_raw(*srv, proxy.port()));
  if (!conn || !*conn) {
    state.SkipWithError("no connection");
    return;
  }
  auto& c = **conn;
  constexpr std::size_t kDelayedTotal = 32 << 20;
  std::uint64_t bytes = 0;
  double secs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (auto failed = send_one_stream(io, c, *srv, kDelayedTotal)) {
      return state.SkipWithError(*failed);
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    secs += s;
    bytes += kDelayedTotal;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  results.delayed_mb_per_s = static_cast<double>(bytes) / 1e6 / secs;
  c.close(0, "");
}
BENCHMARK(BM_BulkStreamRoundTrip20ms)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// ---- two clients of one room ----

vesk_testing::TestServer* room_server() {
  static vesk_testing::TestServer s;
  static bool started = s.start({"--mode", "room", "--allow-unsigned", "--record-limit", "0"});
  return started ? &s : nullptr;
}

room_api::HelloRoom bench_hello(std::uint16_t port) {
  room_api::HelloRoom hello;
  hello.token = ruvo_common::token::Token::sign(
      std::nullopt, nullptr,
      R"({"uid":"u","cid":"c","rid":"r","aud":"sfu","adr":"127.0.0.1:)" + std::to_string(port) +
          "\"}");
  hello.room_id = "r";
  hello.parameters = {{"__internal", ruvo_common::json::Value(ruvo_common::json::Object{
                                         {"allow_invalid_certificates", true},
                                         {"allow_invalid_hostnames", true}})}};
  return hello;
}

// What one client receives on its sockets: counts and the time of the last arrival.
struct Receiver {
  std::mutex mutex;
  std::condition_variable cv;
  bool joined = false;
  std::uint64_t reliable_bytes = 0;
  std::uint64_t unreliable_messages = 0;
  Clock::time_point last{};

  Downstream downstream() {
    return Downstream([this](DownstreamMessage m) {
      std::lock_guard lock(mutex);
      if (auto* s = std::get_if<DownstreamMessage::Status>(&m.value)) {
        if (s->status == downstream::RoomStatus::Joined) joined = true;
      } else if (auto* k = std::get_if<DownstreamMessage::Socket>(&m.value)) {
        if (k->socket->kind() == socket::SocketType::Reliable) {
          reliable_bytes += k->data.size();
        } else {
          ++unreliable_messages;
        }
        last = Clock::now();
      }
      cv.notify_all();
    });
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, pred);
  }
};

struct Pair {
  std::shared_ptr<connection_pool::ConnectionPool> pool_a, pool_b;
  Receiver a_rx, b_rx;
  std::shared_ptr<room::Room> a, b;
  std::uint32_t b_id = 0;

  bool start(std::uint16_t port) {
    // One pool (one thread) per client, as two processes would have.
    auto pa = connection_pool::ConnectionPool::create();
    auto pb = connection_pool::ConnectionPool::create();
    if (!pa || !pb) return false;
    pool_a = *pa;
    pool_b = *pb;
    a = room::Room::create(pool_a, std::nullopt, bench_hello(port),
                           std::make_shared<room::NoFilter>(), a_rx.downstream());
    b = room::Room::create(pool_b, std::nullopt, bench_hello(port),
                           std::make_shared<room::NoFilter>(), b_rx.downstream());
    if (!a_rx.wait([&] { return a_rx.joined; }) || !b_rx.wait([&] { return b_rx.joined; }))
      return false;
    for (int i = 0; i < 1000 && !b->own_peer_id(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!b->own_peer_id()) return false;
    b_id = b->own_peer_id()->value;
    return true;
  }
  ~Pair() {
    if (pool_a) pool_a->shutdown();
    if (pool_b) pool_b->shutdown();
  }
};

void BM_ReliableSocket(benchmark::State& state) {
  auto* srv = room_server();
  Pair pair;
  if (!srv || !pair.start(srv->port())) {
    state.SkipWithError("no room");
    return;
  }
  // Handed over as a shared buffer, as the bare stream writes its block: the socket queues
  // it without a copy (send(Bytes)).
  constexpr std::size_t kMessage = 1 << 20;
  const Bytes message = Bytes::from_vector(std::vector<std::uint8_t>(kMessage, 0x5a));
  std::uint32_t port = 1;
  std::uint64_t bytes = 0;
  double secs = 0;
  for (auto _ : state) {
    const std::uint64_t before = [&] {
      std::lock_guard lock(pair.b_rx.mutex);
      return pair.b_rx.reliable_bytes;
    }();
    auto s = pair.a->create_reliable_socket(ruvo_common::api::PeerId(pair.b_id), port++, 0, 0);
    const CpuSpan cpu(srv->pid());
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < kTotal; sent += kMessage) {
      if (!s->send(message)) {
        state.SkipWithError("send refused");
        return;
      }
    }
    s->close();
    if (!pair.b_rx.wait([&] { return pair.b_rx.reliable_bytes >= before + kTotal; })) {
      state.SkipWithError("not everything arrived");
      return;
    }
    cpu.add_to(results.socket_cpu, kTotal);
    const double t = std::chrono::duration<double>(pair.b_rx.last - start).count();
    state.SetIterationTime(t);
    secs += t;
    bytes += kTotal;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  results.socket_mb_per_s.push_back(static_cast<double>(bytes) / 1e6 / secs);
}
BENCHMARK(BM_ReliableSocket)
    ->UseManualTime()
    ->Iterations(5)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);

void BM_UnreliableSocket100B(benchmark::State& state) {
  auto* srv = room_server();
  Pair pair;
  if (!srv || !pair.start(srv->port())) {
    state.SkipWithError("no room");
    return;
  }
  auto s = pair.a->create_unreliable_socket(ruvo_common::api::PeerId(pair.b_id), 1, 0, 0);
  const std::vector<std::uint8_t> message(100, 0x33);
  constexpr std::uint64_t kBurst = 5000;
  std::uint64_t sent = 0, delivered = 0;
  double send_secs = 0, deliver_secs = 0;
  for (auto _ : state) {
    const std::uint64_t before = [&] {
      std::lock_guard lock(pair.b_rx.mutex);
      return pair.b_rx.unreliable_messages;
    }();
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < kBurst; ++i) {
      if (!s->send(message)) {
        state.SkipWithError("send refused");
        return;
      }
    }
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    // Delivery has ended once nothing new arrives for 300 ms.
    std::uint64_t got = before;
    for (;;) {
      const bool more = pair.b_rx.wait([&] { return pair.b_rx.unreliable_messages > got; },
                                       std::chrono::milliseconds(300));
      std::lock_guard lock(pair.b_rx.mutex);
      got = pair.b_rx.unreliable_messages;
      if (!more) break;
    }
    state.SetIterationTime(t);
    send_secs += t;
    sent += kBurst;
    delivered += got - before;
    std::lock_guard lock(pair.b_rx.mutex);
    deliver_secs += std::chrono::duration<double>(pair.b_rx.last - start).count();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  // Baseline: the room's own datagram send (the voice path) with a datagram of the same size.
  std::vector<std::uint8_t> raw;
  if (auto session = pair.a->session_writer()->get()) session->session_id().encode(raw);
  raw.resize(raw.size() + 1 + 8 + message.size(), 0x00);  // kind 0, short header, payload
  // A fresh buffer per datagram, as the binding makes one from each application buffer.
  const auto raw_start = Clock::now();
  std::uint64_t refused = 0;
  for (std::uint64_t i = 0; i < kBurst; ++i) {
    if (!pair.a->send_datagram(Bytes::copy_from(raw))) ++refused;
  }
  if (refused > 0) return state.SkipWithError("the room's media path refused the baseline");
  results.room_datagrams_per_s =
      static_cast<double>(kBurst) / std::chrono::duration<double>(Clock::now() - raw_start).count();
  results.sends_per_s = static_cast<double>(sent) / send_secs;
  results.delivered_per_s = static_cast<double>(delivered) / deliver_secs;
  results.lost_share = 1.0 - static_cast<double>(delivered) / static_cast<double>(sent);
}
BENCHMARK(BM_UnreliableSocket100B)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Repetitions interleaved unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const std::size_t pairs = std::min(results.bulk_mb_per_s.size(), results.socket_mb_per_s.size());
  if (pairs > 0) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < pairs; ++i) {
      ratios.push_back(results.socket_mb_per_s[i] / results.bulk_mb_per_s[i]);
    }
    std::printf(
        "\nreliable socket (client -> server -> client): %s MB/s; bare QUIC stream to the "
        "server: %s MB/s; socket / stream = %s\n",
        spread(results.socket_mb_per_s, "%.1f [%.1f-%.1f]").c_str(),
        spread(results.bulk_mb_per_s, "%.1f [%.1f-%.1f]").c_str(),
        spread(ratios, "%.2f [%.2f-%.2f]").c_str());
  }
  const CpuUse& bulk = results.bulk_cpu;
  const CpuUse& sock = results.socket_cpu;
  if (bulk.bytes > 0 && sock.bytes > 0) {
    std::printf(
        "CPU ms per MB: bare stream %.2f (client %.2f, server %.2f); reliable socket %.2f "
        "(both clients %.2f, relaying server %.2f); bound on socket / stream on the same "
        "cores: %.2f (two hops as cheap as the bare one: 0.50)\n",
        bulk.total_ms_per_mb(), bulk.client_ms_per_mb(), bulk.server_ms_per_mb(),
        sock.total_ms_per_mb(), sock.client_ms_per_mb(), sock.server_ms_per_mb(),
        bulk.total_ms_per_mb() / sock.total_ms_per_mb());
  }
  if (results.delayed_mb_per_s > 0) {
    const quic::TransportConfig defaults;
    std::printf(
        "bare QUIC stream over a 20 ms round trip: %.1f MB/s (the initial stream window "
        "alone would allow %.1f MB/s)\n",
        results.delayed_mb_per_s,
        static_cast<double>(defaults.stream_receive_window) / 1e6 / 0.020);
  }
  if (results.sends_per_s > 0) {
    std::printf(
        "unreliable socket, 100 B: %.0f sends/s on the caller's thread; %.0f delivered/s "
        "(%.1f %% lost)\n",
        results.sends_per_s, results.delivered_per_s, results.lost_share * 100);
  }
  if (results.sends_per_s > 0 && results.room_datagrams_per_s > 0) {
    std::printf(
        "room datagram send of the same size: %.0f/s; socket sends / datagram sends = %.2f\n",
        results.room_datagrams_per_s, results.sends_per_s / results.room_datagrams_per_s);
  }
  benchmark::Shutdown();
  return 0;
}
