/*
 * Checks whether count items of bytes_per_item bytes can be allocated. It tests for overflow
 * first, lets small totals through, and compares larger totals with the free physical memory the
 * system reports.
 */
#include "py/memory.hpp"

#include <unistd.h>

#include <cstdint>
#include <limits>

namespace vesk_voice::py {

bool fits_in_memory(std::size_t count, std::size_t bytes_per_item) {
  constexpr std::size_t kAlwaysTried = std::size_t{64} << 20;
  if (bytes_per_item == 0) return true;
  if (count > std::numeric_limits<std::ptrdiff_t>::max() / bytes_per_item) return false;
  const std::size_t bytes = count * bytes_per_item;
  if (bytes <= kAlwaysTried) return true;
  const long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  // When sysconf gives nothing usable, the allocation itself decides.
  if (pages <= 0 || page <= 0) return true;
  const auto free_bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  return bytes <= free_bytes;
}

}  // namespace vesk_voice::py
