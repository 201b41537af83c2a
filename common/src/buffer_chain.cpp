/*
 * Treats a queue of byte buffers as one stream. remaining_ tracks the unread total, and reads take
 * whole or partial buffers off the front. A Cursor walks the same buffers by buffer index and
 * offset without consuming them, which serves for peeking and for copies that cross buffer
 * borders. The chain must not change while a cursor over it is in use, because the cursor's index
 * and offset refer to its buffers as they were.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ruvo_common/buffer_chain.hpp>
#include <ruvo_common/fault.hpp>
#include <vector>

namespace ruvo_common::buffer_chain {

namespace {
constexpr const char* kEndOfData = "unexpected end of data";
}

void BufferChain::push(Bytes buffer) {
  // Empty buffers are never stored, so the front buffer has at least one byte whenever anything
  // remains.
  if (buffer.empty()) return;
  remaining_ += buffer.size();
  buffers_.push_back(std::move(buffer));
}

void BufferChain::advance(std::size_t n) {
  // Checked before anything changes, so a failed advance leaves the chain as it was.
  if (n > remaining_) throw Fault(kEndOfData);
  remaining_ -= n;
  while (n > 0) {
    Bytes& front = buffers_.front();
    if (front.size() > n) {
      front = front.slice_from(n);
      return;
    }
    n -= front.size();
    buffers_.pop_front();
  }
}

Bytes BufferChain::split_to(std::size_t n) {
  if (n > remaining_) throw Fault(kEndOfData);
  // Returns before touching front(), which an empty chain does not have.
  if (n == 0) return {};
  // A request that fits in the front buffer is sliced from it. One that spans buffers is copied
  // into new storage by a cursor, and only then does advance drop the buffers it was read from.
  if (buffers_.front().size() >= n) {
    Bytes out = buffers_.front().slice(0, n);
    advance(n);
    return out;
  }
  Cursor c = cursor();
  Bytes out = c.copy_to_bytes(n);
  advance(n);
  return out;
}

Cursor BufferChain::cursor() const { return Cursor(*this); }

std::span<const std::uint8_t> Cursor::chunk() const {
  const auto& bufs = chain_->buffers();
  // Past the last buffer the chunk is empty.
  if (index_ >= bufs.size()) return {};
  return bufs[index_].span().subspan(offset_);
}

void Cursor::advance(std::size_t n) {
  if (n > remaining()) throw Fault(kEndOfData);
  const auto& bufs = chain_->buffers();
  while (n > 0) {
    const std::size_t left = bufs[index_].size() - offset_;
    const std::size_t step = std::min(left, n);
    offset_ += step;
    consumed_ += step;
    n -= step;
    // Moving on as soon as a buffer is used up keeps offset_ below the current buffer's size, so
    // chunk() never returns the empty tail of a finished buffer.
    if (offset_ == bufs[index_].size()) {
      ++index_;
      offset_ = 0;
    }
  }
}

void Cursor::require(std::size_t n) const {
  if (n > remaining()) {
    throw Fault(fmt::format("not enough bytes to read: requested {}, unread {}", n, remaining()));
  }
}

std::uint8_t Cursor::get_u8() {
  require(1);
  const std::uint8_t b = chunk()[0];
  advance(1);
  return b;
}

void Cursor::copy_to_slice(std::span<std::uint8_t> destination) {
  require(destination.size());
  std::size_t done = 0;
  while (done < destination.size()) {
    const auto c = chunk();
    const std::size_t step = std::min(c.size(), destination.size() - done);
    std::memcpy(destination.data() + done, c.data(), step);
    done += step;
    advance(step);
  }
}

Bytes Cursor::copy_to_bytes(std::size_t n) {
  require(n);
  std::vector<std::uint8_t> out(n);
  copy_to_slice(out);
  return Bytes::from_vector(std::move(out));
}

}  // namespace ruvo_common::buffer_chain
