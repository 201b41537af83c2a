// A console reporter that keeps every repetition's figures so ratio lines can be computed
// from medians over the repetitions (--benchmark_repetitions=N), whatever the output options:
// with --benchmark_report_aggregates_only only the "median" aggregate reaches the reporter,
// and that is used instead. A benchmark that wants every repetition while showing only the
// aggregates takes that flag off the command line and calls show_aggregates_only().
//
// A repetition that ran but gives no figure sets the counter kFailedCounter (and says why in its
// label) instead of calling SkipWithError: libbenchmark 1.7 crashes computing the aggregates of
// repetitions of which the first was skipped with an error. Such repetitions are left out of the
// medians here and counted by failures().
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk_bench {

inline constexpr const char* kFailedCounter = "failed";

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void show_aggregates_only() { aggregates_only_ = true; }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      if (run.run_type == Run::RT_Iteration) {
        if (auto f = run.counters.find(kFailedCounter); f != run.counters.end() && f->second != 0) {
          ++failures_[name];
          continue;
        }
        samples_[name + "/real_time"].push_back(run.GetAdjustedRealTime());
        samples_[name + "/cpu_time"].push_back(run.GetAdjustedCPUTime());
        for (const auto& [key, counter] : run.counters) {
          samples_[name + "/" + key].push_back(counter.value);
        }
      } else if (run.aggregate_name == "median" && !failures_.count(name)) {
        // (libbenchmark's aggregates take failed repetitions in: only without any.)
        aggregates_[name + "/real_time"] = run.GetAdjustedRealTime();
        aggregates_[name + "/cpu_time"] = run.GetAdjustedCPUTime();
        for (const auto& [key, counter] : run.counters) {
          aggregates_[name + "/" + key] = counter.value;
        }
      }
    }
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (!aggregates_only_ || run.run_type == Run::RT_Aggregate) shown.push_back(run);
    }
    ConsoleReporter::ReportRuns(shown.empty() ? runs : shown);
  }

  // The median over repetitions of a counter ("real_time" or "cpu_time": the time per iteration
  // in the benchmark's unit); nullopt when the benchmark did not run or failed. `benchmark` is the
  // function name, with "/args" for a benchmark with arguments ("BM_Scale/10").
  std::optional<double> median(const std::string& benchmark, const std::string& counter) const {
    const std::string key = benchmark + "/" + counter;
    if (auto it = samples_.find(key); it != samples_.end() && !it->second.empty()) {
      std::vector<double> v = it->second;
      std::sort(v.begin(), v.end());
      std::size_t n = v.size();
      return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    if (auto it = aggregates_.find(key); it != aggregates_.end()) return it->second;
    return std::nullopt;
  }

  // The smallest repetition of a counter: the run least disturbed by whatever else the core
  // did; nullopt when only aggregates arrived.
  std::optional<double> fastest(const std::string& benchmark, const std::string& counter) const {
    auto it = samples_.find(benchmark + "/" + counter);
    if (it == samples_.end() || it->second.empty()) return std::nullopt;
    return *std::min_element(it->second.begin(), it->second.end());
  }

  // How many repetitions of a benchmark failed (set kFailedCounter).
  std::size_t failures(const std::string& benchmark) const {
    auto it = failures_.find(benchmark);
    return it == failures_.end() ? 0 : it->second;
  }

  // How many repetitions a figure has (0 when only an aggregate arrived).
  std::size_t repetitions(const std::string& benchmark, const std::string& counter) const {
    auto it = samples_.find(benchmark + "/" + counter);
    return it == samples_.end() ? 0 : it->second.size();
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, double> aggregates_;
  std::map<std::string, std::size_t> failures_;
  bool aggregates_only_ = false;
};

}  // namespace vesk_bench
