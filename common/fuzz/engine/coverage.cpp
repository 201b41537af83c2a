#include "engine/coverage.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ruvo_common::fuzz::coverage {
namespace {

// The instrumentation's state: written by the hooks below, which run inside the code under
// test and cannot be handed a context.
alignas(64) std::uint8_t counters[kMapSize];
// The slots that went from 0 to 1 in this run: reset and merge visit only these, not the whole
// map (a run reaches a few hundred of its 65,536 slots).
std::uint16_t touched[kMapSize];
std::uint32_t touched_count = 0;
std::uint32_t previous = 0;
// Operands by comparison site: each site owns its slots (a hash of its address, and of the
// case value for a switch), so a site that sees new junk on every run (the input's side of a
// memcmp) overwrites only its own slot and never the constant another site is waiting for.
Operand operands[kOperands];
std::uint16_t filled[kOperands];  // the slots written at least once, in the order of writing
std::uint32_t filled_count = 0;
std::uint32_t next_switch_case = 0;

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

[[gnu::always_inline]] inline std::size_t slot_of(const void* pc, std::uint64_t which) {
  const std::uint64_t x =
      (reinterpret_cast<std::uintptr_t>(pc) ^ (which << 1)) * 0x9E3779B97F4A7C15u;
  return static_cast<std::size_t>(x >> 40) & (kOperands - 1);
}

[[gnu::always_inline]] inline Operand& take(std::size_t slot) {
  Operand& o = operands[slot];
  if (o.size == 0) filled[filled_count++] = static_cast<std::uint16_t>(slot);
  return o;
}

[[gnu::always_inline]] inline void note_integer(std::size_t slot, std::uint64_t v,
                                                std::uint8_t size) {
  // Small values are found by the plain mutations.
  if (v < 256 && size > 1) return;
  Operand& o = take(slot);
  o.size = size;
  o.integer = true;
  std::memcpy(o.bytes, &v, sizeof v);
}

[[gnu::always_inline]] inline void note_integers(const void* pc, std::uint64_t a, std::uint64_t b,
                                                 std::uint8_t size) {
  if (a == b) return;  // nothing to learn from a comparison that already holds
  note_integer(slot_of(pc, 0), a, size);
  note_integer(slot_of(pc, 1), b, size);
}

// A comparison with a constant: the constant is what the input should learn; the other side
// is usually the input itself or a loop counter.
[[gnu::always_inline]] inline void note_constant(const void* pc, std::uint64_t which,
                                                 std::uint64_t constant, std::uint64_t value,
                                                 std::uint8_t size) {
  if (constant == value) return;
  note_integer(slot_of(pc, which), constant, size);
}

// Plain loops, not the library's functions: the sanitizer intercepts those and would call the
// hooks below again.
std::size_t bounded_length(const char* s, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && s[n] != '\0') ++n;
  return n;
}

void note_bytes(const void* pc, const void* a, const void* b, std::size_t n) {
  n = std::min<std::size_t>(n, sizeof Operand{}.bytes);
  if (n < 2) return;
  std::uint64_t side = 0;
  for (const void* p : {a, b}) {
    Operand& o = take(slot_of(pc, side++));
    o.size = static_cast<std::uint8_t>(n);
    o.integer = false;
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) o.bytes[i] = bytes[i];
  }
}

}  // namespace

void reset() {
  for (std::uint32_t i = 0; i < touched_count; ++i) counters[touched[i]] = 0;
  touched_count = 0;
  previous = 0;
}

bool merge_new(std::span<std::uint8_t, kMapSize> seen, std::size_t& edges) {
  bool found = false;
  for (std::uint32_t t = 0; t < touched_count; ++t) {
    const std::uint16_t i = touched[t];
    const std::uint8_t bucket = kBuckets[counters[i]];
    if ((bucket & ~seen[i]) == 0) continue;
    if (seen[i] == 0) ++edges;
    seen[i] |= bucket;
    found = true;
  }
  return found;
}

const Operand* pick_operand(std::uint64_t random) {
  return filled_count == 0 ? nullptr : &operands[filled[random % filled_count]];
}

}  // namespace ruvo_common::fuzz::coverage

namespace cov = ruvo_common::fuzz::coverage;

// The hooks run millions of times a second: keep the sanitizers out of them.
#define VESK_HOOK extern "C" [[gnu::no_sanitize("address", "undefined")]] [[gnu::hot]]

VESK_HOOK void __sanitizer_cov_trace_pc() {
  const std::uint32_t id = cov::block_id(__builtin_return_address(0));
  const auto slot = static_cast<std::uint16_t>((id ^ cov::previous) & (cov::kMapSize - 1));
  std::uint8_t& counter = cov::counters[slot];
  // Saturating at 255 (the top bucket): a slot never returns to 0 within a run, so it is
  // entered in `touched` once.
  if (counter == 0) cov::touched[cov::touched_count++] = slot;
  if (counter != 255) ++counter;
  cov::previous = id >> 1;
}

VESK_HOOK void __sanitizer_cov_trace_cmp1(std::uint8_t a, std::uint8_t b) {
  cov::note_integers(__builtin_return_address(0), a, b, 1);
}
VESK_HOOK void __sanitizer_cov_trace_cmp2(std::uint16_t a, std::uint16_t b) {
  cov::note_integers(__builtin_return_address(0), a, b, 2);
}
VESK_HOOK void __sanitizer_cov_trace_cmp4(std::uint32_t a, std::uint32_t b) {
  cov::note_integers(__builtin_return_address(0), a, b, 4);
}
VESK_HOOK void __sanitizer_cov_trace_cmp8(std::uint64_t a, std::uint64_t b) {
  cov::note_integers(__builtin_return_address(0), a, b, 8);
}
// The first operand is the constant.
VESK_HOOK void __sanitizer_cov_trace_const_cmp1(std::uint8_t a, std::uint8_t b) {
  cov::note_constant(__builtin_return_address(0), 0, a, b, 1);
}
VESK_HOOK void __sanitizer_cov_trace_const_cmp2(std::uint16_t a, std::uint16_t b) {
  cov::note_constant(__builtin_return_address(0), 0, a, b, 2);
}
VESK_HOOK void __sanitizer_cov_trace_const_cmp4(std::uint32_t a, std::uint32_t b) {
  cov::note_constant(__builtin_return_address(0), 0, a, b, 4);
}
VESK_HOOK void __sanitizer_cov_trace_const_cmp8(std::uint64_t a, std::uint64_t b) {
  cov::note_constant(__builtin_return_address(0), 0, a, b, 8);
}
VESK_HOOK void __sanitizer_cov_trace_cmpf(float, float) {}
VESK_HOOK void __sanitizer_cov_trace_cmpd(double, double) {}
// cases[0]: the number of cases; cases[1]: the width of the value in bits; then the cases.
// Each case value has its own slot at the site; one case is written per call, in turn, so a
// switch in a hot loop costs little.
VESK_HOOK void __sanitizer_cov_trace_switch(std::uint64_t value, std::uint64_t* cases) {
  if (cases[0] == 0) return;
  const std::uint64_t c = cases[2 + cov::next_switch_case++ % cases[0]];
  cov::note_constant(__builtin_return_address(0), c, c, value,
                     static_cast<std::uint8_t>(cases[1] / 8));
}

// The address sanitizer calls these from its memcmp/strcmp interceptors: the strings that
// the code compares its input against (keys, names, magic bytes) become operands. The runtime
// is a shared library that finds them by name, so they are exported (the fuzz programs link
// with --export-dynamic-symbol for them; the build hides symbols by default).
#define VESK_WEAK_HOOK \
  extern "C" [[gnu::visibility("default"), gnu::no_sanitize("address", "undefined")]]
VESK_WEAK_HOOK void __sanitizer_weak_hook_memcmp(void* pc, const void* a, const void* b,
                                                 std::size_t n, int result) {
  if (result != 0) cov::note_bytes(pc, a, b, n);
}
VESK_WEAK_HOOK void __sanitizer_weak_hook_strncmp(void* pc, const char* a, const char* b,
                                                  std::size_t n, int result) {
  if (result == 0) return;
  const std::size_t limit = std::min<std::size_t>(n, sizeof cov::Operand{}.bytes);
  cov::note_bytes(pc, a, b, std::min(cov::bounded_length(a, limit), cov::bounded_length(b, limit)));
}
VESK_WEAK_HOOK void __sanitizer_weak_hook_strcmp(void* pc, const char* a, const char* b,
                                                 int result) {
  if (result == 0) return;
  const std::size_t limit = sizeof cov::Operand{}.bytes;
  cov::note_bytes(pc, a, b, std::min(cov::bounded_length(a, limit), cov::bounded_length(b, limit)));
}
