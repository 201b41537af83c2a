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
  // Single values for writers that report a shortfall once (as ValueWrite): false when the
  // value did not fit (what fitted of it is written).
  [[gnu::always_inline]] bool put_uint(std::uint64_t v) {
    return v < 0x80 ? put_byte(static_cast<std::uint8_t>(v)) : copy(msgpack::encode_uint(v).span());
  }
  [[gnu::always_inline]] bool put_int(std::int64_t v) {
    return v >= -32 && v < 0x80 ? put_byte(static_cast<std::uint8_t>(v))
                                : copy(msgpack::encode_int(v).span());
  }
  [[gnu::always_inline]] bool put_array_header(std::size_t n) {
    return n < 16 ? put_byte(static_cast<std::uint8_t>(0x90 | n))
                  : copy(msgpack::encode_array_header(n).span());
  }

 private:
  bool put_byte(std::uint8_t b) {
    if (left_ == 0) return false;
    *at_++ = b;
    --left_;
    return true;
  }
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
  bool put_uint(std::uint64_t v) { return put(msgpack::encode_uint(v)); }
  bool put_int(std::int64_t v) { return put(msgpack::encode_int(v)); }
  bool put_array_header(std::size_t n) { return put(msgpack::encode_array_header(n)); }

 private:
  bool put(const msgpack::Encoded& e) {
    v_.insert(v_.end(), e.bytes.begin(), e.bytes.begin() + e.size);
    return true;
  }
  std::vector<std::uint8_t>& v_;
};

#define RUVO_TRY(expr)                    \
  do {                                    \
    if (auto r_ = (expr); !r_) return r_; \
  } while (0)

}  // namespace ruvo_common::datagram::detail
