// Whether a size that comes from Python can be held at all, so that an absurd count (a length
// of 2**62, a huge sample count) fails with MemoryError up front instead of the process being
// killed half way through filling memory.
#pragma once

#include <cstddef>

namespace vesk_voice::py {

// True when `count` items of `bytes_per_item` fit into the memory free now. Up to 64 MiB in
// all is always tried (the allocation itself then reports a real shortage).
[[nodiscard]] bool fits_in_memory(std::size_t count, std::size_t bytes_per_item);

}  // namespace vesk_voice::py
