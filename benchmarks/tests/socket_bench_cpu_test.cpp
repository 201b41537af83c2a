// The processor-time readings the socket benchmark divides by: a reading that missed a
// thread or took the wrong unit would make its bound say nothing.
#include "socket_bench_cpu.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vesk_bench::CpuNanos;

CpuNanos thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return CpuNanos(static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec);
}

// Spins until the calling thread has used `amount` more processor time.
void burn(CpuNanos amount) {
  const CpuNanos until = thread_cpu() + amount;
  volatile std::uint64_t sink = 0;
  while (thread_cpu() < until) {
    for (int i = 0; i < 10'000; ++i) sink = sink + static_cast<std::uint64_t>(i);
  }
}

TEST(SocketBenchCpu, BothReadingsCountEveryThreadInNanoseconds) {
  const pid_t self = ::getpid();
  const CpuNanos own_before = vesk_bench::own_cpu();
  const CpuNanos proc_before = vesk_bench::process_cpu(self);
  std::atomic<bool> burnt{false}, release{false};
  std::thread other([&] {
    burn(150ms);
    burnt = true;
    burnt.notify_all();
    release.wait(false);  // alive while the live threads are read
  });
  burn(150ms);
  burnt.wait(false);
  const CpuNanos proc = vesk_bench::process_cpu(self) - proc_before;
  const CpuNanos own = vesk_bench::own_cpu() - own_before;
  release = true;
  release.notify_all();
  other.join();
  // 300 ms on two threads, and the rest of the process near idle meanwhile.
  EXPECT_GE(proc, 290ms);
  EXPECT_GE(own, 290ms);
  EXPECT_LT(proc, 600ms);
  EXPECT_LT(own, 600ms);
}

TEST(SocketBenchCpu, AProcessThatIsGoneReadsZero) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(vesk_bench::process_cpu(child), CpuNanos(0));
}

}  // namespace
