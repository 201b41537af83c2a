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
  explicit SliceOut(std::span<std::uint8_t>& s) : s_(s) {}
  // Raw bytes (a kind byte, a payload body): a shortfall is IO.
  [[nodiscard]] Result raw(std::span<const std::uint8_t> b) {
    if (copy(b)) return {};
    return std::unexpected(errors::write_whole_buffer());
  }
  // One MessagePack header or number: a shortfall is ValueWrite.
  [[nodiscard]] Result value(const msgpack::Encoded& e) {
    if (copy(e.span())) return {};
    return std::unexpected(errors::value_write());
  }

 private:
  // Writes what fits, like a partial write that then fails.
  bool copy(std::span<const std::uint8_t> b) {
    const std::size_t n = std::min(b.size(), s_.size());
    if (n != 0) std::memcpy(s_.data(), b.data(), n);
    s_ = s_.subspan(n);
    return n == b.size();
  }
  std::span<std::uint8_t>& s_;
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
