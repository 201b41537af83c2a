// MessagePack reading of a 1 KiB record (a room event with user data): the dynamic value
// reader, the boundary scan the stream decoder runs, and a typed record read, against
// msgpack-cxx unpacking the same bytes. Prints ns per record and the ratio to msgpack-cxx.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <msgpack.hpp>
#include <ruvo_common/msgpack/record.hpp>
#include <ruvo_common/msgpack/skip.hpp>
#include <ruvo_common/msgpack/value.hpp>
#include <string>
#include <vector>

namespace mp = ruvo_common::msgpack;

namespace {

// {"PeerChanged": {"peer_id": 42, "user_data": <bin 400>, "tags": [...], "parameters": {...}}}
std::vector<std::uint8_t> record_1k() {
  // The Writer appends to out. The record is a one-entry map from the variant name to a four-entry
  // field map.
  std::vector<std::uint8_t> out;
  mp::Writer w(out);
  w.map_header(1).str("PeerChanged").map_header(4);
  w.str("peer_id").uint(42);
  // 400 bytes, all of value 7.
  w.str("user_data").bin(std::vector<std::uint8_t>(400, 7));
  w.str("tags").array_header(20);
  for (int i = 0; i < 20; ++i) w.str("tag-number-" + std::to_string(i));
  w.str("parameters").map_header(12);
  for (int i = 0; i < 12; ++i) {
    // Each parameter is a three-element array: an unsigned int, a signed int and a double.
    w.str("param" + std::to_string(i)).array_header(3).uint(i * 1000).sint(-i).f64(i * 0.5);
  }
  while (out.size() < 1024) out.push_back(0xC0);  // padding inside nothing: keep it a record
  out.resize(1024);
  return out;
}

std::vector<std::uint8_t> record() {
  // Cut the padding back off so the bytes are exactly one value, then report its size.
  auto bytes = record_1k();
  // The value starts at offset 0. skip_object moves end to just past that first complete value,
  // and the resize then drops the trailing padding.
  std::size_t end = 0;
  (void)mp::skip_object(bytes, end);
  bytes.resize(end);
  return bytes;
}

// The baseline: msgpack-cxx unpacks the same bytes into its object handle, and the root object is
// kept alive through DoNotOptimize.
void BM_MsgpackCxxUnpackBaseline(benchmark::State& state) {
  const auto bytes = record();
  for (auto _ : state) {
    auto h = ::msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    benchmark::DoNotOptimize(h.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_MsgpackCxxUnpackBaseline);

// Builds the full dynamic value tree on each iteration.
void BM_ReadValue(benchmark::State& state) {
  const auto bytes = record();
  for (auto _ : state) {
    auto v = mp::decode_value(bytes);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadValue);

// Only walks the value to find its end and builds nothing. end is reset each iteration so every
// scan starts at offset 0.
void BM_ScanBoundary(benchmark::State& state) {
  const auto bytes = record();
  for (auto _ : state) {
    std::size_t end = 0;
    auto r = mp::skip_object(bytes, end);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(end);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ScanBoundary);

// Variant names for read_enum. The record's variant is index 1, but the callback ignores the
// index.
constexpr std::string_view kVariants[] = {"PeerJoined", "PeerChanged"};
// The order sets the field index the read_struct callback gets: 0 peer_id, 1 user_data, 2 tags, 3
// parameters.
constexpr mp::Field kFields[] = {
    {"peer_id"}, {"user_data", false}, {"tags", false}, {"parameters", false}};
constexpr mp::StructShape kShape{"struct PeerChanged", kFields};

void BM_ReadTypedRecord(benchmark::State& state) {
  const auto bytes = record();
  for (auto _ : state) {
    mp::Reader r(bytes);
    std::uint32_t peer = 0;
    std::size_t user_data = 0;
    // Made afresh each iteration, so allocating the 20 tag strings is part of the time.
    std::vector<std::string> tags;
    auto ok = mp::read_enum(r, kVariants, [&](std::size_t, mp::Reader& r, bool) {
      return mp::read_struct(
          r, kShape, [&](std::size_t f, mp::Reader& r) -> std::expected<void, mp::ReadError> {
            switch (f) {
              case 0:
                return mp::read_number_into(r, peer);
              case 1: {
                // Only the blob's size is kept.
                auto b = r.read_bin();
                if (!b) return std::unexpected(b.error());
                user_data = b->size();
                return {};
              }
              case 2: {
                auto n = r.read_array_header();
                if (!n) return std::unexpected(n.error());
                for (std::uint32_t i = 0; i < *n; ++i) {
                  auto s = mp::read_string(r);
                  if (!s) return std::unexpected(s.error());
                  tags.push_back(std::move(*s));
                }
                return {};
              }
              // Index 3, parameters, is skipped with skip_value: its twelve entries are walked but
              // not decoded.
              default:
                return r.skip_value();
            }
          });
    });
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(peer);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadTypedRecord);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records every run, aggregates included, by name. The last run with a given name wins.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Runs after every benchmark has reported. If the baseline did not run, operator[] gives 0 and
  // each ratio prints as 0.
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double base = ns_["BM_MsgpackCxxUnpackBaseline"];
    // Rebuilds the record only to print its size.
    std::printf("record of %zu bytes\n", record().size());
    // A benchmark that was filtered out shows 0 ns, because operator[] inserts a zero.
    for (const char* name : {"BM_ReadValue", "BM_ScanBoundary", "BM_ReadTypedRecord"}) {
      std::printf("%-20s %8.1f ns/record  %5.2fx msgpack-cxx unpack (%.1f ns)\n", name, ns_[name],
                  base > 0 ? ns_[name] / base : 0.0, base);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
