// Bytes: an immutable, shared byte buffer with cheap slices. Received datagrams and stream
// chunks are kept in one allocation and handed on as slices, from the wire codecs up to the
// binding, without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_common {

class Bytes {
 public:
  Bytes() = default;

  // Takes ownership of the vector without copying.
  static Bytes from_vector(std::vector<std::uint8_t>&& data) {
    Bytes b;
    b.size_ = data.size();
    if (b.size_ != 0) {
      b.storage_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    }
    return b;
  }
  static Bytes copy_from(std::span<const std::uint8_t> data) {
    return from_vector(std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  static Bytes copy_from(std::string_view text) {
    return copy_from(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  const std::uint8_t* data() const { return storage_ ? storage_->data() + offset_ : nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }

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
      b.offset_ = offset_ + begin;
      b.size_ = end - begin;
    }
    return b;
  }
  Bytes slice_from(std::size_t begin) const { return slice(begin, size_); }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::equal(a.begin(), a.end(), b.begin()));
  }
  friend bool operator==(const Bytes& a, std::span<const std::uint8_t> b) {
    return a.size_ == b.size() && (a.size_ == 0 || std::equal(a.begin(), a.end(), b.begin()));
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> storage_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ruvo_common
