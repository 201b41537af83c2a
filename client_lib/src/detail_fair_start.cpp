/*
 * Picks a uniformly random start index in [0, n) from a per-thread Mersenne Twister, seeded once
 * per thread from four random bytes.
 */
#include <array>
#include <random>
#include <ruvo_client_lib/detail/fair_start.hpp>
#include <ruvo_common/random.hpp>

namespace ruvo_client_lib::detail {

std::size_t fair_start(std::size_t n) {
  thread_local std::mt19937 generator = [] {
    std::array<std::uint8_t, 4> seed{};
    ruvo_common::random::fill_bytes(seed);
    return std::mt19937(std::uint32_t{seed[0]} | std::uint32_t{seed[1]} << 8 |
                        std::uint32_t{seed[2]} << 16 | std::uint32_t{seed[3]} << 24);
  }();
  // n must be at least 1: for n of 0, the upper bound n - 1 wraps to the largest size_t.
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

}  // namespace ruvo_client_lib::detail
