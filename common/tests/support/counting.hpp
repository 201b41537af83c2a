// Test support: counts the allocations of at least a given size that happen on the current
// thread inside a scope. The counting itself comes from the replacement operator new and
// delete in counting_new.hpp, which exactly one source file of the test program includes;
// other files of that program include this header. Without the replacement nothing is
// counted: a test that expects some allocations fails rather than passes.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace ruvo_common::testing {

namespace detail {
struct Counting {
  std::size_t min_size = 0;
  std::size_t count = 0;
  bool on = false;
};
inline thread_local Counting counting;

inline void note(std::size_t size) {
  if (counting.on && size >= counting.min_size) ++counting.count;
}
inline void* allocate(std::size_t size) {
  note(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
inline void* allocate_aligned(std::size_t size, std::align_val_t align) {
  note(size);
  const std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
}  // namespace detail

class CountAllocations {
 public:
  explicit CountAllocations(std::size_t min_size) { detail::counting = {min_size, 0, true}; }
  ~CountAllocations() { detail::counting.on = false; }
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;

  std::size_t count() const { return detail::counting.count; }

 private:
};

}  // namespace ruvo_common::testing
