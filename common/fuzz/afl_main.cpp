// The afl++ driver of a fuzz target: one input on standard input per run (scripts/fuzz).
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main() {
  std::vector<std::uint8_t> input;
  std::uint8_t buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) input.insert(input.end(), buf, buf + n);
  LLVMFuzzerTestOneInput(input.data(), input.size());
  return 0;
}
