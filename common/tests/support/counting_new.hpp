// Test support: replaces the global operator new and delete of a test program so that a test
// can count the allocations of at least a given size that happen on its own thread inside a
// scope. Include it in exactly one source file of a test program (it defines the replacement
// functions).
//
//   {
//     ruvo_common::testing::CountAllocations big(1000);   // blocks of 1000 bytes or more
//     path_under_test();
//     EXPECT_EQ(big.count(), 1u);
//   }
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "counting.hpp"

void* operator new(std::size_t size) { return ruvo_common::testing::detail::allocate(size); }
void* operator new[](std::size_t size) { return ruvo_common::testing::detail::allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return ruvo_common::testing::detail::allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return ruvo_common::testing::detail::allocate_aligned(size, align);
}
// The non-throwing forms too: a sanitizer's runtime has its own, which would not pair with
// the deletes here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ruvo_common::testing::detail::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return ruvo_common::testing::detail::allocate_aligned(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  return operator new(size, align, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
