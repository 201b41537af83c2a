// Datagram format speed: writing a typical voice datagram into the encoder's fixed buffer and
// parsing a received one, against copying the same bytes (the floor of any datagram path).
// Prints ns per datagram and the ratio to the copy. Target: well under 1 µs each.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <ruvo_common/datagram/datagram.hpp>
#include <string>
#include <vector>

namespace datagram = ruvo_common::datagram;

namespace {

// Sender 0, one position, a 20 ms Opus frame of about 32 kbit/s (80 bytes).
datagram::Datagram typical() {
  datagram::audio::AudioContent a;
  a.sequence_number = 123456;
  a.timestamp = 1800u * 123456u;
  a.payload = ruvo_common::Bytes::from_vector(std::vector<std::uint8_t>(80, 0x5A));
  auto p = ruvo_common::position::Position::from_f32(*ruvo_common::channel::Channel::from_number(1),
                                                     3.5f, -2.0f, 0.25f);
  return datagram::Datagram::make_audio(datagram::MediaHeader{ruvo_common::api::PeerId(0), {p}},
                                        std::move(a));
}

ruvo_common::Bytes typical_bytes() {
  std::vector<std::uint8_t> out;
  (void)typical().serialize(out);
  return ruvo_common::Bytes::from_vector(std::move(out));
}

void BM_CopyBaseline(benchmark::State& state) {
  const auto bytes = typical_bytes();
  std::array<std::uint8_t, 1500> out{};
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyBaseline);

void BM_WriteVoiceDatagram(benchmark::State& state) {
  const auto d = typical();
  std::array<std::uint8_t, 1500> buffer{};
  for (auto _ : state) {
    std::span<std::uint8_t> out(buffer);
    auto r = d.serialize(out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriteVoiceDatagram);

void BM_ParseVoiceDatagram(benchmark::State& state) {
  const auto bytes = typical_bytes();
  for (auto _ : state) {
    auto d = datagram::Datagram::parse(bytes);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ParseVoiceDatagram);

// Keeps each run's time per iteration to print ratios after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double base = ns_["BM_CopyBaseline"];
    for (const char* name : {"BM_WriteVoiceDatagram", "BM_ParseVoiceDatagram"}) {
      std::printf("%-24s %8.1f ns/op  %6.1fx the copy baseline (%.1f ns)\n", name, ns_[name],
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
