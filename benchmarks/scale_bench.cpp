// Voice cadence at scale: N clients (spread over several driver processes) each send a
// 100-byte datagram every 20 ms (50/s) to an echoing server for a few seconds. The server is
// vesk-test-server, then the bare ngtcp2 loop (raw_quic/) in the same run, with one packet
// per system call and batched (recvmmsg, GSO: the test server's default); the drivers are
// bare ngtcp2 clients for all, so only the server differs. Reported per N: the server's CPU
// per datagram (from /proc), loss, and p50/p99 round-trip latency; the ratio lines divide
// ours by the raw servers' (medians of the repetitions). Target: CPU per datagram <= 1.2x.
// A repetition that loses datagrams, or in which a client's connection ended, is reported as
// failed (with the reason) and left out of the medians; the table counts them.
//
// Pin it, or the figures measure the scheduler: `--server_cpus=6 --driver_cpus=7` puts both
// servers on core 6 and the drivers on core 7 (comma-separated lists; default: inherited).
// `--benchmark_repetitions=3 --benchmark_enable_random_interleaving=true` alternates the
// servers' runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "median_reporter.hpp"
#include "raw_quic/raw_quic.hpp"
#include "scale_repetition.hpp"
#include "transport_servers.hpp"

namespace {

namespace raw = vesk_bench::raw;

constexpr std::uint64_t kIntervalNs = 20'000'000;  // 50 datagrams per second
constexpr std::uint64_t kRunNs = 3'000'000'000;
constexpr std::uint64_t kGraceNs = 300'000'000;  // late echoes still count
constexpr std::size_t kPayload = 100;
constexpr int kMaxDrivers = 4;

using vesk_bench::raw_server;
using vesk_bench::raw_server_batched;
using vesk_bench::transport_server;

// CPU sets given on the command line; empty: the inherited affinity.
struct Pinning {
  cpu_set_t server, driver;
  bool server_set = false, driver_set = false;
};
Pinning& pinning() {
  static Pinning p;
  return p;
}

// "6" or "6,7": false on anything else.
bool parse_cpus(std::string_view text, cpu_set_t& out) {
  CPU_ZERO(&out);
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    int cpu = 0;
    if (item.empty() || item.size() > 4) return false;
    for (char c : item) {
      if (c < '0' || c > '9') return false;
      cpu = cpu * 10 + (c - '0');
    }
    if (cpu >= CPU_SETSIZE) return false;
    CPU_SET(cpu, &out);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return CPU_COUNT(&out) > 0;
}

// Pins a server process (all its threads start from the main one, which is pinned before
// any connection arrives).
void pin_server(pid_t pid) {
  if (pinning().server_set) ::sched_setaffinity(pid, sizeof(cpu_set_t), &pinning().server);
}

struct DriverReport {
  std::uint64_t sent = 0, received = 0, ended = 0;
  std::vector<std::uint32_t> rtt_us;
};

bool write_all(int fd, const void* data, std::size_t len) {
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t len) {
  auto* p = static_cast<char*>(data);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// One driver process: connects its clients, says "ready", waits for "go", sends for kRunNs,
// then writes its report.
[[noreturn]] void drive(std::uint16_t port, const std::string& ca, int clients, int to_parent,
                        int from_parent) {
  std::vector<std::unique_ptr<raw::Client>> cs;
  for (int i = 0; i < clients; ++i) {
    auto c = raw::Client::connect(port, ca, {}, std::chrono::seconds(10));
    if (!c) ::_exit(3);
    cs.push_back(std::move(c));
  }
  char byte = 'r';
  write_all(to_parent, &byte, 1);
  if (!read_all(from_parent, &byte, 1)) ::_exit(4);
  DriverReport rep;
  const std::uint64_t start = raw::now_ns(), stop = start + kRunNs;
  std::vector<std::uint64_t> next(cs.size());
  for (std::size_t i = 0; i < cs.size(); ++i) next[i] = start + kIntervalNs * i / cs.size();
  std::vector<pollfd> fds(cs.size());
  std::vector<std::uint8_t> payload(kPayload, 0);
  for (;;) {
    std::uint64_t now = raw::now_ns();
    if (now >= stop + kGraceNs) break;
    std::uint64_t wake = stop + kGraceNs;
    for (std::size_t i = 0; i < cs.size(); ++i) {
      if (now < stop && now >= next[i]) {
        std::memcpy(payload.data(), &now, sizeof now);
        cs[i]->send_datagram(payload);
        ++rep.sent;
        next[i] += kIntervalNs;
      }
      if (next[i] < stop) wake = std::min(wake, next[i]);
      wake = std::min(wake, cs[i]->expiry());
      fds[i] = {cs[i]->fd(), POLLIN, 0};
    }
    std::uint64_t wait = wake > now ? wake - now : 0;
    timespec ts{static_cast<time_t>(wait / 1'000'000'000u),
                static_cast<long>(wait % 1'000'000'000u)};
    ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    for (std::size_t i = 0; i < cs.size(); ++i) {
      if (fds[i].revents & POLLIN) cs[i]->on_readable();
      cs[i]->on_expiry();
      auto& rx = cs[i]->conn().rx_dgrams;
      std::uint64_t at = raw::now_ns();
      for (auto& d : rx) {
        std::uint64_t sent_at = 0;
        if (d.size() >= sizeof sent_at) std::memcpy(&sent_at, d.data(), sizeof sent_at);
        rep.rtt_us.push_back(static_cast<std::uint32_t>((at - sent_at) / 1000));
        ++rep.received;
      }
      rx.clear();
    }
  }
  for (auto& c : cs) rep.ended += c->conn().over ? 1 : 0;
  std::uint64_t n = rep.rtt_us.size();
  write_all(to_parent, &rep.sent, sizeof rep.sent);
  write_all(to_parent, &rep.received, sizeof rep.received);
  write_all(to_parent, &rep.ended, sizeof rep.ended);
  write_all(to_parent, &n, sizeof n);
  write_all(to_parent, rep.rtt_us.data(), n * sizeof(std::uint32_t));
  cs.clear();  // closes every connection
  ::_exit(0);
}

struct Driver {
  pid_t pid = -1;
  int from_child = -1, to_child = -1;
};

void run_scale(benchmark::State& state, std::uint16_t port, pid_t server_pid) {
  const int clients = static_cast<int>(state.range(0));
  const int drivers = std::min(kMaxDrivers, clients);
  const std::string ca = transport_server().cert_path();
  for (auto _ : state) {
    std::vector<Driver> ds;
    for (int d = 0; d < drivers; ++d) {
      int up[2], down[2];
      if (::pipe(up) || ::pipe(down)) return state.SkipWithError("pipe failed");
      int share = clients / drivers + (d < clients % drivers ? 1 : 0);
      pid_t pid = ::fork();
      if (pid == 0) {
        if (pinning().driver_set) ::sched_setaffinity(0, sizeof(cpu_set_t), &pinning().driver);
        ::close(up[0]);
        ::close(down[1]);
        drive(port, ca, share, up[1], down[0]);
      }
      ::close(up[1]);
      ::close(down[0]);
      ds.push_back({pid, up[0], down[1]});
    }
    bool ready = true;
    for (auto& d : ds) {
      char byte;
      ready = ready && read_all(d.from_child, &byte, 1);
    }
    if (!ready) {
      for (auto& d : ds) ::kill(d.pid, SIGKILL);
      for (auto& d : ds) ::waitpid(d.pid, nullptr, 0);
      return state.SkipWithError("a driver could not connect");
    }
    const double cpu0 = raw::process_cpu_seconds(server_pid);
    const auto t0 = raw::now_ns();
    for (auto& d : ds) write_all(d.to_child, "g", 1);
    DriverReport all;
    for (auto& d : ds) {
      std::uint64_t sent = 0, received = 0, ended = 0, n = 0;
      read_all(d.from_child, &sent, sizeof sent);
      read_all(d.from_child, &received, sizeof received);
      read_all(d.from_child, &ended, sizeof ended);
      read_all(d.from_child, &n, sizeof n);
      std::vector<std::uint32_t> rtt(n);
      read_all(d.from_child, rtt.data(), n * sizeof(std::uint32_t));
      all.sent += sent;
      all.received += received;
      all.ended += ended;
      all.rtt_us.insert(all.rtt_us.end(), rtt.begin(), rtt.end());
    }
    const double cpu = raw::process_cpu_seconds(server_pid) - cpu0;
    state.SetIterationTime(static_cast<double>(raw::now_ns() - t0) / 1e9);
    for (auto& d : ds) {
      ::waitpid(d.pid, nullptr, 0);
      ::close(d.from_child);
      ::close(d.to_child);
    }
    // Counted as failed rather than skipped with an error (see median_reporter.hpp); the
    // figures still show beside the reason.
    const auto failure = vesk_bench::scale_repetition_failure(all.sent, all.received, all.ended);
    state.counters[vesk_bench::kFailedCounter] = failure ? 1 : 0;
    if (failure) state.SetLabel(*failure);
    std::sort(all.rtt_us.begin(), all.rtt_us.end());
    auto pct = [&](double p) {
      if (all.rtt_us.empty()) return 0.0;
      return static_cast<double>(all.rtt_us[static_cast<std::size_t>(p * (all.rtt_us.size() - 1))]);
    };
    state.counters["cpu_us_per_dgram"] = all.sent ? cpu * 1e6 / static_cast<double>(all.sent) : 0;
    state.counters["loss_pct"] =
        all.sent ? 100.0 * static_cast<double>(all.sent - std::min(all.sent, all.received)) /
                       static_cast<double>(all.sent)
                 : 0;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["datagrams"] = static_cast<double>(all.sent);
  }
}

void BM_ScaleOurs(benchmark::State& state) {
  run_scale(state, transport_server().port(), transport_server().pid());
  transport_server().discard_lines();
}

void BM_ScaleRaw(benchmark::State& state) {
  run_scale(state, raw_server().port(), raw_server().pid());
}

void BM_ScaleRawBatched(benchmark::State& state) {
  run_scale(state, raw_server_batched().port(), raw_server_batched().pid());
}

void scale_args(benchmark::internal::Benchmark* b) {
  for (int n : {1, 10, 50, 100, 200}) b->Arg(n);
  b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ScaleRaw)->Apply(scale_args);
BENCHMARK(BM_ScaleRawBatched)->Apply(scale_args);
BENCHMARK(BM_ScaleOurs)->Apply(scale_args);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    bool ok = false;
    if (a.starts_with("--server_cpus=")) {
      ok = parse_cpus(a.substr(14), pinning().server);
      pinning().server_set = ok;
    } else if (a.starts_with("--driver_cpus=")) {
      ok = parse_cpus(a.substr(14), pinning().driver);
      pinning().driver_set = ok;
    }
    if (!ok) {
      std::fprintf(stderr, "unknown or bad option %s\n", argv[i]);
      return 1;
    }
  }
  pin_server(vesk_bench::transport_server().pid());
  pin_server(vesk_bench::raw_server().pid());
  pin_server(vesk_bench::raw_server_batched().pid());
  vesk_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nserver CPU per datagram at 50 datagrams/s per client (medians of the repetitions);\n"
      "raw: one packet per system call, batched: recvmmsg and GSO like ours\n");
  std::printf("%8s %9s %9s %9s %9s %9s %9s %9s %9s\n", "clients", "ours us", "raw us", "ours/raw",
              "batch us", "ours/bat", "ours p99", "raw p99", "failed");
  for (int n : {1, 10, 50, 100, 200}) {
    std::string arg = "/" + std::to_string(n);
    // Failed repetitions of ours / raw / batched: left out of the medians.
    std::string failed = fmt::format("{}/{}/{}", reporter.failures("BM_ScaleOurs" + arg),
                                     reporter.failures("BM_ScaleRaw" + arg),
                                     reporter.failures("BM_ScaleRawBatched" + arg));
    auto ours = reporter.median("BM_ScaleOurs" + arg, "cpu_us_per_dgram");
    auto base = reporter.median("BM_ScaleRaw" + arg, "cpu_us_per_dgram");
    if (!ours || !base || *base <= 0) {
      if (failed != "0/0/0") std::printf("%8d %69s %9s\n", n, "no figure", failed.c_str());
      continue;
    }
    auto batched = reporter.median("BM_ScaleRawBatched" + arg, "cpu_us_per_dgram");
    std::string batched_us = "-", batched_ratio = "-";
    if (batched && *batched > 0) {
      batched_us = fmt::format("{:.1f}", *batched);
      batched_ratio = fmt::format("{:.2f}", *ours / *batched);
    }
    std::printf("%8d %9.1f %9.1f %9.2f %9s %9s %9.0f %9.0f %9s\n", n, *ours, *base, *ours / *base,
                batched_us.c_str(), batched_ratio.c_str(),
                *reporter.median("BM_ScaleOurs" + arg, "p99_us"),
                *reporter.median("BM_ScaleRaw" + arg, "p99_us"), failed.c_str());
  }
  std::printf(
      "(failed: repetitions of ours/raw/batched that lost datagrams, not in the medians)\n");
  std::printf("(target: ours/raw <= 1.2)\n");
  benchmark::Shutdown();
  return 0;
}
