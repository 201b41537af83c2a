// BufferChain: a queue of received byte buffers read as one, without joining them. Decoders
// read a whole item through a Cursor (a trial read that leaves the chain alone) and, once the
// item is complete, advance the chain by the cursor's consumed() count; an incomplete item
// leaves the chain untouched.
//
//   BufferChain chain;
//   chain.push(Bytes::copy_from("abc"));
//   chain.push(Bytes::copy_from("defgh"));
//   auto c = chain.cursor();
//   std::uint8_t six[6];
//   c.copy_to_slice(six);    // "abcdef", chain unchanged
//   chain.advance(c.consumed());   // releases "abc", leaves "gh"; remaining() == 2
//
// Reading or advancing past the unread bytes is a programming fault (ruvo_common::Fault):
// callers check remaining() first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <ruvo_common/bytes.hpp>
#include <span>

namespace ruvo_common::buffer_chain {

class Cursor;

class BufferChain {
 public:
  // Queues `buffer` at the back (empty buffers are dropped); remaining() grows by its size.
  void push(Bytes buffer);
  // Unread bytes: the sum of the queued buffers' sizes.
  std::size_t remaining() const { return remaining_; }
  bool empty() const { return remaining_ == 0; }
  // Drops every queued buffer; the queue keeps its storage for the next pushes.
  void clear() {
    buffers_.clear();
    remaining_ = 0;
  }
  // Consumes n bytes from the front, releasing every buffer read completely. Fault
  // "unexpected end of data" when n > remaining().
  void advance(std::size_t n);
  // Takes the first n bytes out as one buffer: a slice (no copy) when they lie in the front
  // buffer, else a new buffer with a copy. Fault when n > remaining().
  Bytes split_to(std::size_t n);
  // A cursor at the front (index, offset and consumed 0). It borrows the chain: do not change
  // the chain while using it.
  Cursor cursor() const;

  const std::deque<Bytes>& buffers() const { return buffers_; }

 private:
  std::deque<Bytes> buffers_;
  std::size_t remaining_ = 0;
};

class Cursor {
 public:
  explicit Cursor(const BufferChain& chain) : chain_(&chain) {}

  // Unread bytes: the chain's remaining() minus consumed().
  std::size_t remaining() const { return chain_->remaining() - consumed_; }
  // The unread part of the current buffer (empty at the end).
  std::span<const std::uint8_t> chunk() const;
  // Moves n bytes forward across buffers. Fault "unexpected end of data" past the end.
  void advance(std::size_t n);
  // Faults name the requested and the unread counts.
  std::uint8_t get_u8();
  void copy_to_slice(std::span<std::uint8_t> destination);
  // A new buffer of exactly n bytes.
  Bytes copy_to_bytes(std::size_t n);

  std::size_t index() const { return index_; }
  std::size_t offset() const { return offset_; }
  std::size_t consumed() const { return consumed_; }

 private:
  void require(std::size_t n) const;

  const BufferChain* chain_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
  std::size_t consumed_ = 0;
};

}  // namespace ruvo_common::buffer_chain
