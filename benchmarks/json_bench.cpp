// JSON reading speed on a typical room event, against Python's json.loads on the same text in
// the same run (the baseline; printed as a ratio at the end), plus reading and writing records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <ruvo_common/api/ruvo/room/call.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/write.hpp>
#include <ruvo_common/token/claims.hpp>
#include <string>

namespace {

using namespace ruvo_common;

// A PeerJoined event as the room delivers it to the application.
const std::string kRoomEvent =
    R"({"PeerJoined":{"peer_id":17,"user_data":{"name":"Ann Example","avatar":"https://cdn.example.com/a/17.png",)"
    R"("color":"#ff8800","status":"Speaking about the quarterly review \u2013 back soon","tags":["speaker","host"],)"
    R"("position":[1.5,-2.25,0.0],"volume":0.8,"muted":false,"joined_at":1700000000},"tags":["speaker"],)"
    R"("parameters":{"lang":"en","client":"vesk/2.0.0","capabilities":["opus","e2ee","sockets"]}}})";

// Parses the whole event on each iteration and hands the result to DoNotOptimize, so the parse
// cannot be dropped as unused. Its per-iteration time is the figure main compares with Python.
void BM_JsonParseRoomEvent(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::parse(kRoomEvent);
    benchmark::DoNotOptimize(v);
  }
  // Iterations times the text size, so the console shows throughput. For example, 1,000 iterations
  // of a 500-byte event count 500,000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kRoomEvent.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonParseRoomEvent);

void BM_JsonWriteRoomEvent(benchmark::State& state) {
  // Parsed once, outside the timed loop, so only the writing is measured.
  auto v = *json::parse(kRoomEvent);
  for (auto _ : state) {
    auto text = json::write(v);
    benchmark::DoNotOptimize(text);
  }
  // Counts the size of the input text, not the size of the written output, so this throughput
  // matches the parse figure byte for byte.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kRoomEvent.size()));
}
BENCHMARK(BM_JsonWriteRoomEvent);

// Decodes a typed SendMessage call from its JSON form on each iteration.
void BM_CallFromJson(benchmark::State& state) {
  const std::string text =
      R"({"SendMessage":{"peer_ids":[1,2,3],"message":{"text":"hello there","mentions":[2],"ts":1700000000}}})";
  for (auto _ : state) {
    auto call = api::ruvo::room::Call::from_json(text);
    benchmark::DoNotOptimize(call);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallFromJson);

// Decodes token claims with string, list and number fields on each iteration.
void BM_ClaimsFromJson(benchmark::State& state) {
  const std::string text =
      R"({"uid":"user1","cid":"customer","rid":["room-a","room-b"],"adr":"voice.example.com:4433",)"
      R"("sub":"connect","aud":["sfu","gateway"],"exp":1800000000,"nbf":1700000000,"tgs":["pro"]})";
  for (auto _ : state) {
    auto claims = token::Claims::from_json(text);
    benchmark::DoNotOptimize(claims);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimsFromJson);

// Keeps the per-iteration time of each benchmark for the summary.
class Collecting : public benchmark::ConsoleReporter {
 public:
  // Only per-iteration runs are kept and aggregates are skipped. A later run with the same name
  // overwrites an earlier one, so with repetitions the last one remains.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        ns_per_iteration[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns_per_iteration;
};

// Python's json.loads on the same text: nanoseconds per call (best of five), or a negative
// number when no Python is at hand.
double python_json_loads_ns() {
  // The text goes through a temporary file passed as argv[1], so the JSON never has to be quoted
  // inside the shell command.
  auto path = std::filesystem::temp_directory_path() / "vesk-json-bench-event.json";
  std::ofstream(path) << kRoomEvent;
  // timeit calls json.loads 100,000 times in each of five repeats. The lowest total divided by n
  // and multiplied by 1e9 gives nanoseconds per call.
  std::string cmd =
      "python3 -c \"import json,sys,timeit; t=open(sys.argv[1]).read(); n=100000; "
      "print(min(timeit.repeat(lambda: json.loads(t), number=n, repeat=5))/n*1e9)\" " +
      path.string() + " 2>/dev/null";
  double ns = -1;
  // If popen fails or the output does not read as a number, ns stays -1.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &ns) != 1) ns = -1;
    pclose(p);
  }
  std::filesystem::remove(path);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Shutdown comes before the summary, so the summary prints after the console table.
  benchmark::Shutdown();

  auto ours = reporter.ns_per_iteration.find("BM_JsonParseRoomEvent");
  // Prints nothing more when the parse benchmark was filtered out.
  if (ours == reporter.ns_per_iteration.end()) return 0;
  const double bytes = static_cast<double>(kRoomEvent.size());
  std::printf("\nroom event: %zu bytes\n", kRoomEvent.size());
  // Bytes per nanosecond times 1e3 is MB/s. For example, 500 bytes in 1,000 ns is 0.5 bytes/ns,
  // which is 500 MB/s.
  std::printf("ruvo_common::json::parse  %8.0f ns/event  %7.1f MB/s\n", ours->second,
              bytes / ours->second * 1e3);
  const double python = python_json_loads_ns();
  // Also catches the -1 that python_json_loads_ns returns when it gets no reading.
  if (python <= 0) {
    std::printf("Python json.loads: not measured (no python3 found)\n");
    return 0;
  }
  std::printf("Python json.loads         %8.0f ns/event  %7.1f MB/s\n", python,
              bytes / python * 1e3);
  // Above 1 means ours is faster than json.loads.
  std::printf("ratio (Python time / ours): %.2fx\n", python / ours->second);
  return 0;
}
