// What one room member costs the processor, against vesk-test-server in room mode on 127.0.0.1.
//
// Per datagram: a member that sends 100-byte voice datagrams at a steady rate (1000 and 50 a
// second) and receives as many from another member, beside the bare ngtcp2 client (raw_quic/)
// that sends as many to the bare echoing server and receives them back, in alternating blocks
// of the same run. The cost is the processor time of everything the member runs (its pool
// thread and the thread that calls send_datagram; the bare client's one thread) over the
// datagrams it sent and received.
// Target: ours/raw <= 1.4.
//
// A member's share of a core in a room of N: the member sends 50 datagrams a second and
// receives those of the N-1 others (50 a second each; they listen to no one, so the server's
// forwarding and the others' pools stay small); its processor time over the wall time.
//
// Pin it, e.g. `taskset -c 6,7 room_cpu_bench`: the servers and the drivers inherit the cores.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/filter.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/token/token.hpp>
#include <string>
#include <thread>
#include <vector>

#include "median_reporter.hpp"
#include "raw_quic/raw_quic.hpp"
#include "sample_stats.hpp"
#include "transport_servers.hpp"

namespace {

namespace room_api = ruvo_common::api::ruvo::room;
namespace datagram = ruvo_common::datagram;
namespace raw = vesk_bench::raw;
using namespace ruvo_client_lib;
using ruvo_common::Bytes;
using Clock = std::chrono::steady_clock;
using PoolHandle = std::shared_ptr<connection_pool::ConnectionPool>;

constexpr auto kTimeout = std::chrono::seconds(10);
constexpr auto kBlock = std::chrono::seconds(2);
constexpr double kVoiceRate = 50;  // one 20-ms frame a second per member
constexpr std::size_t kPayload = 100;

using vesk_bench::median;

double thread_cpu_ns() { return vesk_bench::thread_cpu_seconds() * 1e9; }

// Another thread of this process, by its id, from the scheduler's nanosecond count.
double task_cpu_ns(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns;
}

// The id of the thread a pool runs its tasks on.
pid_t pool_thread(const PoolHandle& pool) {
  std::promise<pid_t> tid;
  asio::post(pool->executor(), [&] { tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid))); });
  return tid.get_future().get();
}

vesk_testing::TestServer& room_server() {
  static vesk_testing::TestServer s;
  static vesk_testing::TestServer& started =
      vesk_bench::start_or_exit(s, {"--mode", "room", "--allow-unsigned", "--record-limit", "0"});
  return started;
}

room_api::HelloRoom hello(std::uint16_t port, const std::string& room_id, bool deaf) {
  room_api::HelloRoom h;
  h.token = ruvo_common::token::Token::sign(std::nullopt, nullptr,
                                            R"({"uid":"u","cid":"c","rid":")" + room_id +
                                                R"(","aud":"sfu","adr":"127.0.0.1:)" +
                                                std::to_string(port) + "\"}");
  h.room_id = room_id;
  h.parameters = {{"__internal",
                   ruvo_common::json::Value(ruvo_common::json::Object{
                       {"allow_invalid_certificates", true}, {"allow_invalid_hostnames", true}})}};
  // Mask 0 for every peer: the server forwards nothing to this member.
  if (deaf) h.channel_masks = {{ruvo_common::api::PeerId(0), ruvo_common::channel::ChannelMask(0)}};
  return h;
}

// A joined member and what reached its callback. Shared with the callback, which the room's task
// may call after the benchmark let go of the room.
struct Member {
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    bool joined = false;
    std::string last_reason;  // of the last status other than joined
    std::atomic<std::uint64_t> media{0};
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<room::Room> room;

  Member(const PoolHandle& pool, const std::string& room_id, bool deaf) {
    room = room::Room::create(pool, std::nullopt, hello(room_server().port(), room_id, deaf),
                              std::make_shared<room::NoFilter>(),
                              Downstream([seen = seen](DownstreamMessage msg) {
                                if (std::holds_alternative<DownstreamMessage::Media>(msg.value)) {
                                  seen->media.fetch_add(1, std::memory_order_relaxed);
                                  return;
                                }
                                auto* s = std::get_if<DownstreamMessage::Status>(&msg.value);
                                if (!s) return;
                                std::lock_guard lock(seen->m);
                                if (s->status != downstream::RoomStatus::Joined) {
                                  seen->last_reason = s->reason;
                                  return;
                                }
                                seen->joined = true;
                                seen->cv.notify_all();
                              }));
  }
  bool wait_joined() {
    std::unique_lock lock(seen->m);
    if (seen->cv.wait_for(lock, kTimeout, [&] { return seen->joined; })) return true;
    std::fprintf(stderr, "no join: %s\n", seen->last_reason.c_str());
    return false;
  }
};

// A voice datagram as the application writes it: prefix byte, then audio with no positions
// (sender 0: the media path stamps the own id).
std::vector<std::uint8_t> voice_datagram() {
  datagram::MediaHeader header{ruvo_common::api::PeerId(0), {}};
  datagram::audio::AudioContent audio;
  audio.sequence_number = 1;
  audio.timestamp = 960;
  audio.payload = Bytes::from_vector(std::vector<std::uint8_t>(kPayload, 0x55));
  std::vector<std::uint8_t> out{0x00};
  (void)datagram::Datagram::make_audio(header, audio).serialize(out);
  return out;
}

// Sends through `rooms` in turn, `rate` datagrams a second in all, until `end`; the number
// sent and this thread's processor time.
struct Sent {
  std::uint64_t count = 0;
  double cpu_ns = 0;
};
Sent pace(const std::vector<std::shared_ptr<room::Room>>& rooms, double rate,
          Clock::time_point end) {
  const auto data = voice_datagram();
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const double c0 = thread_cpu_ns();
  Sent sent;
  auto next = Clock::now();
  for (std::size_t i = 0; next < end; ++i) {
    std::this_thread::sleep_until(next);
    if (rooms[i % rooms.size()]->send_datagram(data)) ++sent.count;
    next += interval;
  }
  sent.cpu_ns = thread_cpu_ns() - c0;
  return sent;
}

struct Measured {
  double ns_per_datagram = 0;
  double core_share = 0;
  double received_share = 0;  // of what the others sent
};

// One block of `member` sending at `own_rate` while `others` send at `others_rate` in all.
Measured member_block(Member& member, pid_t member_thread,
                      const std::vector<std::shared_ptr<room::Room>>& others, double own_rate,
                      double others_rate) {
  const std::uint64_t got0 = member.seen->media.load();
  const double pool0 = task_cpu_ns(member_thread);
  const auto start = Clock::now();
  const auto end = start + kBlock;
  auto crowd = std::async(std::launch::async, [&] { return pace(others, others_rate, end); });
  const Sent own = pace({member.room}, own_rate, end);
  const Sent theirs = crowd.get();
  // Late datagrams of this block still count as this block's.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double wall = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  const double cpu = task_cpu_ns(member_thread) - pool0 + own.cpu_ns;
  const std::uint64_t got = member.seen->media.load() - got0;
  Measured m;
  m.ns_per_datagram = cpu / static_cast<double>(own.count + got);
  m.core_share = cpu / wall;
  m.received_share = theirs.count ? static_cast<double>(got) / theirs.count : 0;
  return m;
}

// The bare client: one datagram out per tick, the echoes in between.
Measured raw_block(raw::Client& client, double rate) {
  const std::vector<std::uint8_t> payload(voice_datagram().size(), 0x55);
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const double c0 = thread_cpu_ns();
  const auto start = Clock::now();
  const auto end = start + kBlock;
  std::uint64_t sent = 0, got = 0;
  auto next = start;
  auto receive_until = [&](Clock::time_point until) {
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      if (client.recv_datagram(left)) ++got;
    }
  };
  while (next < end) {
    receive_until(next);
    client.send_datagram(payload);
    ++sent;
    next += interval;
  }
  receive_until(Clock::now() + std::chrono::milliseconds(50));
  const double cpu = thread_cpu_ns() - c0;
  const double wall = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  Measured m;
  m.ns_per_datagram = cpu / static_cast<double>(sent + got);
  m.core_share = cpu / wall;
  m.received_share = sent ? static_cast<double>(got) / sent : 0;
  return m;
}

PoolHandle make_pool() {
  auto pool = connection_pool::ConnectionPool::create();
  if (!pool) {
    std::fprintf(stderr, "no connection pool\n");
    std::exit(1);
  }
  return *pool;
}

// Per datagram: a pair of members, each on a pool of its own, and the bare client, one block
// of each per iteration, taking turns at going first. The argument is the rate each way: a
// busy stream (1000 a second) and one voice stream (50 a second), where each datagram arrives
// alone and its cost is mostly the wake-up it brings.
void BM_PerDatagram(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  auto& srv = room_server();
  auto raw_client = raw::Client::connect(vesk_bench::raw_server().port(),
                                         vesk_bench::transport_server().cert_path(), {}, kTimeout);
  if (!raw_client) return state.SkipWithError("no raw connection");
  PoolHandle member_pool = make_pool(), other_pool = make_pool();
  Member member(member_pool, "pair", false), other(other_pool, "pair", false);
  if (!member.wait_joined() || !other.wait_joined()) return state.SkipWithError("no join");
  const pid_t member_thread = pool_thread(member_pool);
  const std::vector<std::shared_ptr<room::Room>> others{other.room};
  // Warm-up, not measured.
  member_block(member, member_thread, others, rate, rate);
  raw_block(*raw_client, rate);
  std::vector<double> ours, bare, ours_got, bare_got;
  int block = 0;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      if ((i + block) % 2 == 1) {
        auto m = member_block(member, member_thread, others, rate, rate);
        ours.push_back(m.ns_per_datagram);
        ours_got.push_back(m.received_share);
        state.SetIterationTime(std::chrono::duration<double>(kBlock).count());
      } else {
        auto m = raw_block(*raw_client, rate);
        bare.push_back(m.ns_per_datagram);
        bare_got.push_back(m.received_share);
      }
    }
    ++block;
  }
  state.counters["ours_ns"] = median(ours);
  state.counters["raw_ns"] = median(bare);
  state.counters["ours_received"] = median(ours_got);
  state.counters["raw_received"] = median(bare_got);
  member.room->close();
  other.room->close();
  member_pool->shutdown();
  other_pool->shutdown();
  raw_client->close();
  srv.discard_lines();
}
BENCHMARK(BM_PerDatagram)
    ->Arg(1000)
    ->Arg(50)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A member's share of a core in a room of N: the member on a pool of its own, the others (deaf,
// so that only the member receives) on pools of twenty.
void BM_RoomShare(benchmark::State& state) {
  auto& srv = room_server();
  const int n = static_cast<int>(state.range(0));
  const std::string room_id = "share" + std::to_string(n);
  PoolHandle member_pool = make_pool();
  std::vector<PoolHandle> crowd_pools;
  Member member(member_pool, room_id, false);
  if (!member.wait_joined()) return state.SkipWithError("no join");
  std::vector<std::unique_ptr<Member>> crowd;
  std::vector<std::shared_ptr<room::Room>> others;
  // Joined ten at a time: fifty handshakes at once on two busy cores outlast the time limit.
  for (int i = 1; i < n; ++i) {
    if (crowd.size() % 20 == 0) crowd_pools.push_back(make_pool());
    crowd.push_back(std::make_unique<Member>(crowd_pools.back(), room_id, true));
    others.push_back(crowd.back()->room);
    if (crowd.size() % 10 != 0 && i + 1 < n) continue;
    for (std::size_t k = crowd.size() - (crowd.size() % 10 ? crowd.size() % 10 : 10);
         k < crowd.size(); ++k) {
      if (!crowd[k]->wait_joined()) {
        std::fprintf(stderr, "member %zu of the others\n", k + 1);
        return state.SkipWithError("no join");
      }
    }
  }
  const pid_t member_thread = pool_thread(member_pool);
  const double crowd_rate = kVoiceRate * (n - 1);
  member_block(member, member_thread, others, kVoiceRate, crowd_rate);  // warm-up
  std::vector<double> share, per, got;
  for (auto _ : state) {
    auto m = member_block(member, member_thread, others, kVoiceRate, crowd_rate);
    share.push_back(m.core_share * 100);
    per.push_back(m.ns_per_datagram);
    got.push_back(m.received_share);
    state.SetIterationTime(std::chrono::duration<double>(kBlock).count());
  }
  state.counters["core_pct"] = median(share);
  state.counters["ns_per_datagram"] = median(per);
  state.counters["received"] = median(got);
  member.room->close();
  for (auto& r : others) r->close();
  member_pool->shutdown();
  for (auto& p : crowd_pools) p->shutdown();
  srv.discard_lines();
}
BENCHMARK(BM_RoomShare)
    ->Arg(10)
    ->Arg(50)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vesk_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nmedians of the repetitions:\n");
  for (int rate : {1000, 50}) {
    const std::string name = "BM_PerDatagram/" + std::to_string(rate);
    auto ours = reporter.median(name, "ours_ns");
    auto bare = reporter.median(name, "raw_ns");
    if (ours && bare && *bare > 0) {
      std::printf(
          "CPU per datagram (%4d/s each way)  ours %8.0f ns  raw %8.0f ns  ours/raw %.3f "
          "(target <= 1.4)\n",
          rate, *ours, *bare, *ours / *bare);
    }
  }
  for (int n : {10, 50}) {
    const std::string name = "BM_RoomShare/" + std::to_string(n);
    auto pct = reporter.median(name, "core_pct");
    auto per = reporter.median(name, "ns_per_datagram");
    auto got = reporter.median(name, "received");
    if (pct && per && got) {
      std::printf(
          "member in a room of %2d: %5.2f %% of a core, %6.0f ns per datagram, %.3f of "
          "the others' datagrams received\n",
          n, *pct, *per, *got);
    }
  }
  benchmark::Shutdown();
  return 0;
}
