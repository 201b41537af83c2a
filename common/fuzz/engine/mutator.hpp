// Mutations of fuzz inputs: afl-style stacked byte edits, crossover with other corpus entries,
// and operands taken from the comparisons the code under test made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ruvo_common::fuzz {

using Input = std::vector<std::uint8_t>;

// A small fast generator (wyrand); a fixed seed gives a repeatable run.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ += 0xA0761D6478BD642Fu;
    const __uint128_t m = static_cast<__uint128_t>(state_) * (state_ ^ 0xE7037ED1A0B428DBu);
    return static_cast<std::uint64_t>(m >> 64) ^ static_cast<std::uint64_t>(m);
  }
  // Uniform in [0, n); 0 when n is 0.
  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : static_cast<std::size_t>((static_cast<__uint128_t>(next()) * n) >> 64);
  }
  bool chance(unsigned one_in) { return below(one_in) == 0; }

 private:
  std::uint64_t state_;
};

// Changes `input` by 1 to 16 stacked edits, keeping it at most `max_len` bytes. `corpus` gives
// material to splice in; it may be empty.
void mutate(Input& input, std::span<const Input> corpus, std::size_t max_len, Rng& rng);

}  // namespace ruvo_common::fuzz
