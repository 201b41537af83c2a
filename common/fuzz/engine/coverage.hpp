// Coverage feedback for the in-process fuzzer. The code under test is compiled with
// -fsanitize-coverage=trace-pc,trace-cmp: the compiler calls __sanitizer_cov_trace_pc at the
// start of every basic block and __sanitizer_cov_trace_*cmp* at every comparison. This file's
// definitions of those hooks count edges (pairs of consecutive blocks, hashed into a byte map,
// as afl does) and keep the latest operands of each comparison site for the mutator to try.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ruvo_common::fuzz::coverage {

inline constexpr std::size_t kMapSize = std::size_t{1} << 16;

// Clears the edge counters and the previous-block state before one run.
void reset();

// Folds the counters of the run just made into `seen` (hit counts in afl's buckets: 1, 2, 3,
// 4-7, 8-15, 16-31, 32-127, 128+). True when the run reached an edge or a bucket that no
// earlier run had; `edges` then counts the edges seen in any run so far.
bool merge_new(std::span<std::uint8_t, kMapSize> seen, std::size_t& edges);

// An operand seen in a comparison: an integer of 1-8 bytes, or up to 32 bytes of a memory
// comparison. The mutator writes them into inputs.
struct Operand {
  std::uint8_t size = 0;  // 0: no entry yet
  bool integer = false;
  std::uint8_t bytes[32] = {};
};

inline constexpr std::size_t kOperands = 1024;

// One of the operands kept from comparisons (each comparison site keeps its latest), chosen
// by `random`; null before any comparison was seen.
const Operand* pick_operand(std::uint64_t random);

}  // namespace ruvo_common::fuzz::coverage
