// Replays a fuzz target under the sanitizers: every seed file of the corpus folder, then a
// fixed number of random mutations of the seeds (fixed random seed, so a failure repeats).
// Usage: <target>_fuzz_replay <corpus dir> [mutations] [file ...]
// Extra files are run first (to reproduce a crash found by scripts/fuzz).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

Input read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run(const Input& input) {
  // A heap copy of exactly the input's size, so reading one byte past it is caught.
  const auto copy = std::make_unique<std::uint8_t[]>(input.size());
  std::copy(input.begin(), input.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

// Bytes that mean something to the codecs: markers at range edges, big counts and lengths.
constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                         0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                                         0xC9, 0xCA, 0xCB, 0xCC, 0xCE, 0xCF, 0xD0, 0xD3, 0xD4,
                                         0xD8, 0xD9, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xFF};

Input mutate(const std::vector<Input>& seeds, std::mt19937_64& rng) {
  const auto pick = [&rng](std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  Input out = seeds.empty() ? Input{} : seeds[pick(seeds.size())];
  const std::size_t steps = 1 + pick(4);
  for (std::size_t s = 0; s < steps; ++s) {
    const std::size_t at = pick(out.size() + 1);
    switch (pick(8)) {
      case 0:
        if (!out.empty()) out[pick(out.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:
        if (!out.empty()) out[pick(out.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2: out.insert(out.begin() + at, kInteresting[pick(std::size(kInteresting))]); break;
      case 3:
        if (!out.empty()) out.erase(out.begin() + pick(out.size()));
        break;
      case 4: out.resize(pick(out.size() + 1)); break;  // truncate
      case 5:
        if (!out.empty()) {  // duplicate a chunk
          const std::size_t from = pick(out.size());
          const std::size_t len = 1 + pick(std::min<std::size_t>(16, out.size() - from));
          Input chunk(out.begin() + from, out.begin() + from + len);
          out.insert(out.begin() + at, chunk.begin(), chunk.end());
        }
        break;
      case 6:
        if (!seeds.empty()) {  // splice another seed's tail
          const Input& other = seeds[pick(seeds.size())];
          out.resize(at);
          const std::size_t from = pick(other.size() + 1);
          out.insert(out.end(), other.begin() + from, other.end());
        }
        break;
      default:
        if (!out.empty()) out[pick(out.size())] = kInteresting[pick(std::size(kInteresting))];
        break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus dir> [mutations] [file ...]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path corpus = argv[1];
  const long mutations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
  for (int i = 3; i < argc; ++i) run(read_file(argv[i]));

  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(corpus)) {
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Input> seeds;
  for (const auto& f : files) {
    seeds.push_back(read_file(f));
    run(seeds.back());
  }
  run({});
  std::mt19937_64 rng(0x5EED5EEDu);
  for (long i = 0; i < mutations; ++i) run(mutate(seeds, rng));
  std::printf("%zu seeds and %ld mutations passed\n", seeds.size(), mutations);
  return 0;
}
