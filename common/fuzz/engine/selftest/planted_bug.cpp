// A target with a bug behind three comparisons that random bytes do not pass by chance: a
// four-byte tag, a 32-bit magic number and a 16-bit length that a later byte must repeat.
// Reaching it in a bounded number of runs shows that the driver keeps inputs that reach new
// blocks and writes the operands of failed comparisons into its inputs. The bug is a read
// past a heap buffer, so the address sanitizer's report must also leave the input behind.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12 || std::memcmp(data, "VESK", 4) != 0) return 0;
  std::uint32_t magic = 0;
  std::memcpy(&magic, data + 4, sizeof magic);
  if (magic != 0x5EC0DE42u) return 0;
  const unsigned length = data[8] | (data[9] << 8);
  if (length != 1234 || data[10] != data[11]) return 0;
  std::fputs("planted bug reached\n", stderr);
  std::vector<std::uint8_t> copy(data, data + 12);
  return copy.data()[length - 1222];  // index 12: one past the end
}
