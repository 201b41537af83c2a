#include "engine/coverage.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ruvo_common::fuzz::coverage {
namespace {

// The instrumentation's state: written by the hooks below, which run inside the code under
// test and cannot be handed a context.
alignas(64) std::uint8_t counters[kMapSize];
std::uint32_t previous = 0;
Operand operands[kOperands];
std::uint32_t next_operand = 0;

constexpr std::array<std::uint8_t, 256> kBuckets = [] {
  std::array<std::uint8_t, 256> b{};
  for (int i = 0; i < 256; ++i) {
    b[i] = i == 0    ? 0
           : i == 1  ? 1
           : i == 2  ? 2
           : i == 3  ? 4
           : i < 8   ? 8
           : i < 16  ? 16
           : i < 32  ? 32
           : i < 128 ? 64
                     : 128;
  }
  return b;
}();

[[gnu::always_inline]] inline std::uint32_t block_id(const void* pc) {
  auto x = reinterpret_cast<std::uintptr_t>(pc);
  x *= 0x9E3779B97F4A7C15u;
  return static_cast<std::uint32_t>(x >> 48);
}

[[gnu::always_inline]] inline void note_integer(std::uint64_t v, std::uint8_t size) {
  // Small values are found by the plain mutations; the ring keeps room for the rest.
  if (v < 256 && size > 1) return;
  Operand& o = operands[next_operand++ % kOperands];
  o.size = size;
  o.integer = true;
  std::memcpy(o.bytes, &v, sizeof v);
}

[[gnu::always_inline]] inline void note_integers(std::uint64_t a, std::uint64_t b,
                                                 std::uint8_t size) {
  if (a == b) return;  // nothing to learn from a comparison that already holds
  note_integer(a, size);
  note_integer(b, size);
}

void note_bytes(const void* a, const void* b, std::size_t n) {
  if (n < 2 || std::memcmp(a, b, n) == 0) return;
  n = std::min<std::size_t>(n, sizeof Operand{}.bytes);
  for (const void* p : {a, b}) {
    Operand& o = operands[next_operand++ % kOperands];
    o.size = static_cast<std::uint8_t>(n);
    o.integer = false;
    std::memcpy(o.bytes, p, n);
  }
}

}  // namespace

void reset() {
  std::memset(counters, 0, sizeof counters);
  previous = 0;
}

bool merge_new(std::span<std::uint8_t, kMapSize> seen, std::size_t& edges) {
  bool found = false;
  const auto* words = reinterpret_cast<const std::uint64_t*>(counters);
  for (std::size_t w = 0; w < kMapSize / 8; ++w) {
    if (words[w] == 0) continue;
    for (std::size_t i = w * 8; i < w * 8 + 8; ++i) {
      const std::uint8_t bucket = kBuckets[counters[i]];
      if ((bucket & ~seen[i]) == 0) continue;
      if (seen[i] == 0) ++edges;
      seen[i] |= bucket;
      found = true;
    }
  }
  return found;
}

std::span<const Operand, kOperands> recent_operands() { return std::span(operands); }

}  // namespace ruvo_common::fuzz::coverage

namespace cov = ruvo_common::fuzz::coverage;

// The hooks run millions of times a second: keep the sanitizers out of them.
#define VESK_HOOK extern "C" [[gnu::no_sanitize("address", "undefined")]] [[gnu::hot]]

VESK_HOOK void __sanitizer_cov_trace_pc() {
  const std::uint32_t id = cov::block_id(__builtin_return_address(0));
  cov::counters[(id ^ cov::previous) & (cov::kMapSize - 1)]++;
  cov::previous = id >> 1;
}

VESK_HOOK void __sanitizer_cov_trace_cmp1(std::uint8_t a, std::uint8_t b) {
  cov::note_integers(a, b, 1);
}
VESK_HOOK void __sanitizer_cov_trace_cmp2(std::uint16_t a, std::uint16_t b) {
  cov::note_integers(a, b, 2);
}
VESK_HOOK void __sanitizer_cov_trace_cmp4(std::uint32_t a, std::uint32_t b) {
  cov::note_integers(a, b, 4);
}
VESK_HOOK void __sanitizer_cov_trace_cmp8(std::uint64_t a, std::uint64_t b) {
  cov::note_integers(a, b, 8);
}
// The first operand is the constant.
VESK_HOOK void __sanitizer_cov_trace_const_cmp1(std::uint8_t a, std::uint8_t b) {
  cov::note_integers(a, b, 1);
}
VESK_HOOK void __sanitizer_cov_trace_const_cmp2(std::uint16_t a, std::uint16_t b) {
  cov::note_integers(a, b, 2);
}
VESK_HOOK void __sanitizer_cov_trace_const_cmp4(std::uint32_t a, std::uint32_t b) {
  cov::note_integers(a, b, 4);
}
VESK_HOOK void __sanitizer_cov_trace_const_cmp8(std::uint64_t a, std::uint64_t b) {
  cov::note_integers(a, b, 8);
}
VESK_HOOK void __sanitizer_cov_trace_cmpf(float, float) {}
VESK_HOOK void __sanitizer_cov_trace_cmpd(double, double) {}
// cases[0]: the number of cases; cases[1]: the width of the value in bits; then the cases.
VESK_HOOK void __sanitizer_cov_trace_switch(std::uint64_t value, std::uint64_t* cases) {
  const auto size = static_cast<std::uint8_t>(cases[1] / 8);
  for (std::uint64_t i = 0; i < cases[0] && i < 16; ++i) {
    if (cases[2 + i] != value) cov::note_integer(cases[2 + i], size);
  }
}

// The address sanitizer calls these from its memcmp/strcmp interceptors: the strings that
// the code compares its input against (keys, names, magic bytes) become operands.
extern "C" void __sanitizer_weak_hook_memcmp(void*, const void* a, const void* b, std::size_t n,
                                             int) {
  cov::note_bytes(a, b, n);
}
extern "C" void __sanitizer_weak_hook_strncmp(void*, const char* a, const char* b, std::size_t n,
                                              int) {
  cov::note_bytes(a, b, std::min({n, std::strlen(a), std::strlen(b)}));
}
extern "C" void __sanitizer_weak_hook_strcmp(void*, const char* a, const char* b, int) {
  cov::note_bytes(a, b, std::min(std::strlen(a), std::strlen(b)));
}
