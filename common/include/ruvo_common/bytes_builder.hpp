// BytesBuilder: a writable buffer of fixed capacity, in one allocation with its reference
// count, that is written once and then frozen into an immutable Bytes without a copy. The
// per-datagram paths build what they hand on with it: a vector taken over by Bytes costs two
// allocations (the vector's and the shared owner's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ruvo_common/bytes.hpp>
#include <span>
#include <utility>

namespace ruvo_common {

class BytesBuilder {
 public:
  // `capacity` bytes, left unwritten (nothing is allocated for 0).
  explicit BytesBuilder(std::size_t capacity)
      : storage_(capacity == 0 ? nullptr
                               : std::make_shared_for_overwrite<std::uint8_t[]>(capacity)),
        capacity_(capacity) {}
  BytesBuilder(BytesBuilder&& other) noexcept
      : storage_(std::move(other.storage_)), capacity_(std::exchange(other.capacity_, 0)) {}
  BytesBuilder& operator=(BytesBuilder&& other) noexcept {
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }
  BytesBuilder(const BytesBuilder&) = delete;
  BytesBuilder& operator=(const BytesBuilder&) = delete;

  std::uint8_t* data() { return storage_.get(); }
  std::size_t capacity() const { return capacity_; }
  std::span<std::uint8_t> span() { return {storage_.get(), capacity_}; }

  // The first `size` bytes (at most the capacity) as Bytes, sharing the allocation. The
  // builder is empty afterwards: bytes that may be shared are never written again.
  Bytes freeze(std::size_t size) && {
    if (size > capacity_) size = capacity_;
    capacity_ = 0;
    auto storage = std::move(storage_);
    if (size == 0) return {};
    const std::uint8_t* base = storage.get();
    return Bytes(std::shared_ptr<const void>(std::move(storage)), base, size);
  }

 private:
  std::shared_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
};

}  // namespace ruvo_common
