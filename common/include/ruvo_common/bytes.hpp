// Bytes: an immutable, shared byte buffer with cheap slices. Received datagrams and stream
// chunks are kept in one allocation and handed on as slices, from the wire codecs up to the
// binding, without copying.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruvo_common {

class BytesBuilder;

class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = default;
  Bytes& operator=(const Bytes&) = default;
  // A moved-from Bytes is empty.
  Bytes(Bytes&& other) noexcept
      : storage_(std::move(other.storage_)),
        base_(std::exchange(other.base_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  Bytes& operator=(Bytes&& other) noexcept {
    storage_ = std::move(other.storage_);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // Takes ownership of the vector without copying.
  static Bytes from_vector(std::vector<std::uint8_t>&& data) {
    Bytes b;
    b.size_ = data.size();
    if (b.size_ != 0) {
      auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
      b.base_ = owner->data();
      b.storage_ = std::move(owner);
    }
    return b;
  }
  // One allocation for the bytes and their reference count (a vector would take two).
  static Bytes copy_from(std::span<const std::uint8_t> data) {
    Bytes b;
    b.size_ = data.size();
    if (b.size_ != 0) {
      auto owner = std::make_shared_for_overwrite<std::uint8_t[]>(b.size_);
      std::memcpy(owner.get(), data.data(), b.size_);
      b.base_ = owner.get();
      b.storage_ = std::move(owner);
    }
    return b;
  }
  static Bytes copy_from(std::string_view text) {
    return copy_from(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  const std::uint8_t* data() const { return base_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }

  // This slice's bytes for writing, when no other Bytes shares the allocation: nothing else
  // can read them then, and what is written is seen through this Bytes (and the slices made
  // of it later) alone. Null otherwise, and when empty. A received datagram that was handed on
  // by moves is opened in place through it.
  std::uint8_t* sole_owner_data() {
    if (!storage_ || storage_.use_count() != 1) return nullptr;
#if !defined(__SANITIZE_THREAD__)
    // The count is read relaxed; the fence orders this owner's writes after the reads other
    // owners made before they let go (GCC's ThreadSanitizer refuses fences).
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    return const_cast<std::uint8_t*>(base_);
  }

  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data()), size_}; }
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  // [begin, end) of this buffer, sharing the allocation. Bounds are clamped to the size.
  Bytes slice(std::size_t begin, std::size_t end) const {
    if (end > size_) end = size_;
    if (begin > end) begin = end;
    Bytes b;
    if (end > begin) {
      b.storage_ = storage_;
      b.base_ = base_ + begin;
      b.size_ = end - begin;
    }
    return b;
  }
  Bytes slice_from(std::size_t begin) const { return slice(begin, size_); }
  // The same, taking over this Bytes' hold on the allocation (no count to change); this Bytes
  // is empty afterwards.
  Bytes narrow(std::size_t begin, std::size_t end) && {
    if (end > size_) end = size_;
    if (begin >= end) {
      *this = Bytes();
      return {};
    }
    Bytes b = std::move(*this);
    b.base_ += begin;
    b.size_ = end - begin;
    return b;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::equal(a.begin(), a.end(), b.begin()));
  }
  friend bool operator==(const Bytes& a, std::span<const std::uint8_t> b) {
    return a.size_ == b.size() && (a.size_ == 0 || std::equal(a.begin(), a.end(), b.begin()));
  }

 private:
  friend class BytesBuilder;
  Bytes(std::shared_ptr<const void> storage, const std::uint8_t* base, std::size_t size)
      : storage_(std::move(storage)), base_(base), size_(size) {}

  // Keeps the allocation alive; `base_` is this slice's first byte within it (null when empty).
  std::shared_ptr<const void> storage_;
  const std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ruvo_common
