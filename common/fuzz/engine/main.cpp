// The driver of a fuzz target (a file that defines LLVMFuzzerTestOneInput), in three modes:
//
//   <target>_fuzz replay CORPUS [MUTATIONS]
//       every seed in CORPUS, the empty input, then MUTATIONS mutations of the seeds from a
//       fixed random seed (a failure repeats). The CTest test fuzz.<target>.
//   <target>_fuzz fuzz [-seconds=S] [-runs=N] [-max_len=N] [-seed=N] [-out=DIR]
//                      [-artifacts=DIR] [-timeout=S] CORPUS...
//       coverage-guided fuzzing in this process: inputs that reach new edges join the corpus
//       (and DIR when given); stops after S seconds or N runs, or at the first crash, whose
//       input is written to the artifacts folder as crash-<hash> (timeout-<hash> for a run
//       longer than the timeout). Exit status 0 when nothing was found.
//   <target>_fuzz FILE...
//       runs each file once (to reproduce a finding).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/coverage.hpp"
#include "engine/mutator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// A target may define the longest input worth trying, when longer inputs reach nothing new and
// only make each run slower (a byte-by-byte stream decoder, say):
//   extern "C" const std::size_t vesk_fuzz_max_len = 256;
// Without it, and unless -max_len says otherwise, inputs grow to 4096 bytes.
extern "C" [[gnu::weak]] const std::size_t vesk_fuzz_max_len;

// Sanitizer defaults for the fuzz programs (an environment variable still overrides them):
// die through abort() so the crash handler below writes the input, and no leak check at exit,
// which could not name the input that leaked (the replay tests check leaks). The sanitizer
// runtime is a shared library that looks these up by name: they are exported (see the link
// options of the driver's library).
#define VESK_EXPORT extern "C" [[gnu::visibility("default")]]
VESK_EXPORT const char* __asan_default_options() {
  // A small quarantine keeps freed memory warm in the cache: twice the runs per second, and
  // use after free is still caught within the next 16 MB of allocations.
  return "abort_on_error=1:detect_leaks=0:max_allocation_size_mb=1024:"
         "allocator_may_return_null=0:handle_abort=0:quarantine_size_mb=16";
}
VESK_EXPORT const char* __ubsan_default_options() {
  return "abort_on_error=1:halt_on_error=1:print_stacktrace=1";
}

namespace ruvo_common::fuzz {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the crash handler needs: set before each run, read from a signal handler.
struct Current {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::atomic<std::int64_t> started_ns{0};  // 0: no run in progress
  char artifacts[1024] = ".";
};
Current current;

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 0xCBF29CE484222325u;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3u;
  return h;
}

// Async-signal-safe: writes the current input to <artifacts>/<kind>-<hash> and says where.
void write_artifact(const char* kind) {
  if (current.data == nullptr && current.size != 0) return;
  char path[1200];
  std::uint64_t h = fnv1a(current.data, current.size);
  char hex[17];
  for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = "0123456789abcdef"[h & 15];
  hex[16] = '\0';
  std::size_t n = 0;
  const char* parts[] = {current.artifacts, "/", kind, "-", hex};
  for (const char* part : parts) {
    for (const char* p = part; *p && n + 1 < sizeof path; ++p) path[n++] = *p;
  }
  path[n] = '\0';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < current.size) {
    const ssize_t w = ::write(fd, current.data + done, current.size - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
  const char prefix[] = "fuzz: input written to ";
  (void)!::write(2, prefix, sizeof prefix - 1);
  (void)!::write(2, path, n);
  (void)!::write(2, "\n", 1);
}

void on_fatal_signal(int sig) {
  write_artifact("crash");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_crash_handlers() {
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_fatal_signal);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One run on an exact-size heap copy, so that reading one byte past the input is caught.
void run(const Input& input) {
  auto copy = std::make_unique<std::uint8_t[]>(input.size());
  std::copy(input.begin(), input.end(), copy.get());
  current.data = copy.get();
  current.size = input.size();
  current.started_ns.store(now_ns(), std::memory_order_relaxed);
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  current.started_ns.store(0, std::memory_order_relaxed);
  current.data = nullptr;
  current.size = 0;
}

Input read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Input> read_corpus(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Input> inputs;
  for (const auto& f : files) inputs.push_back(read_file(f));
  return inputs;
}

// Ends the process when one run takes longer than `seconds`: the input is kept as a finding.
void start_watchdog(double seconds) {
  std::thread([seconds] {
    const auto limit = static_cast<std::int64_t>(seconds * 1e9);
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::int64_t started = current.started_ns.load(std::memory_order_relaxed);
      if (started != 0 && now_ns() - started > limit) {
        std::fprintf(stderr, "fuzz: one run took longer than %.1f s\n", seconds);
        write_artifact("timeout");
        std::_Exit(70);
      }
    }
  }).detach();
}

std::size_t default_max_len() {
  const std::size_t* declared = &vesk_fuzz_max_len;
  return declared != nullptr && *declared > 0 ? *declared : 4096;
}

int replay(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s replay CORPUS [MUTATIONS]\n", argv[0]);
    return 2;
  }
  const long mutations = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 20000;
  const std::vector<Input> seeds = read_corpus(argv[2]);
  for (const Input& s : seeds) run(s);
  run({});
  Rng rng(0x5EED5EEDu);
  for (long i = 0; i < mutations; ++i) {
    Input input = seeds.empty() ? Input{} : seeds[rng.below(seeds.size())];
    mutate(input, seeds, default_max_len(), rng);
    run(input);
  }
  std::printf("%zu seeds and %ld mutations passed\n", seeds.size(), mutations);
  return 0;
}

struct Options {
  double seconds = 60;
  long long runs = -1;
  std::size_t max_len = default_max_len();
  std::uint64_t seed = 0;
  double timeout = 10;
  std::string out;
  std::vector<std::string> corpora;
};

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto value = [&a](std::string_view name) -> const char* {
      return a.starts_with(name) ? a.data() + name.size() : nullptr;
    };
    if (const char* v = value("-seconds=")) {
      o.seconds = std::strtod(v, nullptr);
    } else if (const char* v = value("-runs=")) {
      o.runs = std::strtoll(v, nullptr, 10);
    } else if (const char* v = value("-max_len=")) {
      o.max_len = std::strtoull(v, nullptr, 10);
    } else if (const char* v = value("-seed=")) {
      o.seed = std::strtoull(v, nullptr, 10);
    } else if (const char* v = value("-timeout=")) {
      o.timeout = std::strtod(v, nullptr);
    } else if (const char* v = value("-out=")) {
      o.out = v;
    } else if (const char* v = value("-artifacts=")) {
      std::snprintf(current.artifacts, sizeof current.artifacts, "%s", v);
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "fuzz: unknown option %s\n", argv[i]);
      return false;
    } else {
      o.corpora.emplace_back(a);
    }
  }
  return o.max_len > 0;
}

int fuzz(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) return 2;
  if (o.seed == 0) o.seed = static_cast<std::uint64_t>(now_ns());
  if (!o.out.empty()) fs::create_directories(o.out);
  start_watchdog(o.timeout);

  std::vector<std::uint8_t> seen(coverage::kMapSize);
  const std::span<std::uint8_t, coverage::kMapSize> seen_map(seen.data(), seen.size());
  std::size_t edges = 0;
  std::vector<Input> corpus;
  std::size_t loaded = 0;
  // Every seed runs once, shortest first; those that add coverage make the starting corpus.
  // Shortest first keeps the small input of two that reach the same edges: a corpus that
  // carries over between runs would otherwise fill with long inputs, and every mutation of a
  // long input costs a long run.
  std::vector<Input> seeds;
  seeds.emplace_back();
  for (const auto& dir : o.corpora) {
    for (Input& s : read_corpus(dir)) seeds.push_back(std::move(s));
  }
  std::stable_sort(seeds.begin(), seeds.end(),
                   [](const Input& a, const Input& b) { return a.size() < b.size(); });
  for (Input& s : seeds) {
    ++loaded;
    if (s.size() > o.max_len) s.resize(o.max_len);
    coverage::reset();
    run(s);
    if (coverage::merge_new(seen_map, edges)) corpus.push_back(std::move(s));
  }
  const std::size_t start_corpus = corpus.size();

  // Inputs start short and may grow when short ones stop finding edges: small inputs run
  // faster and make findings easier to read (libFuzzer's length control, simplified).
  std::size_t limit = 64;
  for (const Input& c : corpus) limit = std::max(limit, c.size());
  limit = std::min(limit, o.max_len);
  long long last_new = 0;

  Rng rng(o.seed);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(o.seconds);
  long long runs = 0;
  Input input;
  while (o.runs < 0 || runs < o.runs) {
    // The clock is read every 256 runs: cheap, and precise enough.
    if ((runs & 255) == 0 && Clock::now() >= deadline) break;
    // Newer entries found more recently are where the frontier is: favour them a little.
    const std::size_t pick =
        rng.chance(3) ? corpus.size() - 1 - rng.below(std::min<std::size_t>(corpus.size(), 16))
                      : rng.below(corpus.size());
    input = corpus[pick];
    mutate(input, corpus, limit, rng);
    coverage::reset();
    run(input);
    ++runs;
    if (runs - last_new > 20000 && limit < o.max_len) {
      limit = std::min(o.max_len, limit * 2);
      last_new = runs;
    }
    if (coverage::merge_new(seen_map, edges)) {
      last_new = runs;
      corpus.push_back(input);
      if (!o.out.empty()) {
        char name[17];
        std::snprintf(name, sizeof name, "%016llx",
                      static_cast<unsigned long long>(fnv1a(input.data(), input.size())));
        std::ofstream(fs::path(o.out) / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()),
                   static_cast<std::streamsize>(input.size()));
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string name = fs::path(argv[0]).filename().string();
  std::printf("fuzz: %s: %lld runs in %.1f s (%.0f/s), %zu seeds, corpus %zu -> %zu, %zu edges\n",
              name.c_str(), runs, elapsed, elapsed > 0 ? static_cast<double>(runs) / elapsed : 0.0,
              loaded, start_corpus, corpus.size(), edges);
  return 0;
}

int run_files(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::fprintf(stderr, "fuzz: running %s\n", argv[i]);
    run(read_file(argv[i]));
  }
  std::fprintf(stderr, "fuzz: %d inputs ran\n", argc - 1);
  return 0;
}

}  // namespace
}  // namespace ruvo_common::fuzz

int main(int argc, char** argv) {
  namespace f = ruvo_common::fuzz;
  f::install_crash_handlers();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "replay") return f::replay(argc, argv);
  if (mode == "fuzz") return f::fuzz(argc, argv);
  if (argc > 1) return f::run_files(argc, argv);
  std::fprintf(stderr, "usage: %s replay CORPUS [MUTATIONS] | fuzz [options] CORPUS... | FILE...\n",
               argv[0]);
  return 2;
}
