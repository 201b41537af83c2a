// The two destinations of the datagram writers: a fixed slice consumed from its front (the
// audio encoder's output buffer) and a growable buffer.
#pragma once

#include <algorithm>
#include <cstring>
#include <expected>
#include <ruvo_common/datagram/error.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <span>
#include <vector>

namespace ruvo_common::datagram::detail {

using Result = std::expected<void, SerializationError>;

class SliceOut {
 public:
  // Works on its own copy of the slice's bounds and hands what is left back when done: a byte
  // written through the slice may alias bounds kept in memory, which would then be read back
  // after every byte. Writers inline into the function that holds this, so the bounds stay
  // in registers.
  explicit SliceOut(std::span<std::uint8_t>& s) : s_(s), at_(s.data()), left_(s.size()) {}
  ~SliceOut() { s_ = std::span<std::uint8_t>(at_, left_); }
  SliceOut(const SliceOut&) = delete;
  SliceOut& operator=(const SliceOut&) = delete;

  // Raw bytes (a kind byte, a payload body): a shortfall is IO.
  [[nodiscard, gnu::always_inline]] Result raw(std::span<const std::uint8_t> b) {
    if (copy(b)) return {};
    return std::unexpected(errors::write_whole_buffer());
  }
  // One MessagePack header or number: a shortfall is ValueWrite.
  [[nodiscard, gnu::always_inline]] Result value(const msgpack::Encoded& e) {
    // Most header values are one byte (small integers, short arrays): a store, where a copy
    // of a length known only now is a call.
    if (e.size == 1 && left_ != 0) {
      *at_++ = e.bytes[0];
      --left_;
      return {};
    }
    if (copy(e.span())) return {};
    return std::unexpected(errors::value_write());
  }

 private:
  // Writes what fits, like a partial write that then fails.
  bool copy(std::span<const std::uint8_t> b) {
    const std::size_t n = std::min(b.size(), left_);
    if (n != 0) std::memcpy(at_, b.data(), n);
    at_ += n;
    left_ -= n;
    return n == b.size();
  }
  std::span<std::uint8_t>& s_;
  std::uint8_t* at_;
  std::size_t left_;
};

class VecOut {
 public:
  explicit VecOut(std::vector<std::uint8_t>& v) : v_(v) {}
  [[nodiscard]] Result raw(std::span<const std::uint8_t> b) {
    v_.insert(v_.end(), b.begin(), b.end());
    return {};
  }
  [[nodiscard]] Result value(const msgpack::Encoded& e) { return raw(e.span()); }

 private:
  std::vector<std::uint8_t>& v_;
};

#define RUVO_TRY(expr)                    \
  do {                                    \
    if (auto r_ = (expr); !r_) return r_; \
  } while (0)

}  // namespace ruvo_common::datagram::detail
