// Small helpers the benchmarks share for their own figures: the median of a set of samples and
// the calling thread's CPU time (on a machine shared with other work, wall time also counts the
// time a thread waited for a core).
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

namespace vesk_bench {

// The upper median; 0 for no samples.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace vesk_bench
