// CPU time spent by this process and by the server process, so that the socket benchmark can
// say how much processor work each megabyte costs on either path: on pinned cores a path
// that needs twice the work per byte cannot move more than half the bytes.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace vesk_bench {

using CpuNanos = std::chrono::nanoseconds;

// Every thread of this process, ended threads included (the clients' pool threads end with
// each pair of clients).
inline CpuNanos own_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto to_ns = [](const timeval& t) {
    return CpuNanos(static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 +
                    static_cast<std::int64_t>(t.tv_usec) * 1'000);
  };
  return to_ns(usage.ru_utime) + to_ns(usage.ru_stime);
}

// The live threads of process `pid`, from the scheduler's nanosecond counts (its clock-tick
// counts are too coarse for runs of a second). Zero when the process is gone.
inline CpuNanos process_cpu(pid_t pid) {
  CpuNanos total{0};
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::int64_t on_cpu = 0;
    if (in >> on_cpu) total += CpuNanos(on_cpu);
  }
  return total;
}

}  // namespace vesk_bench
