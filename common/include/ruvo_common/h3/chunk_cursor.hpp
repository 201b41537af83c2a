// ChunkCursor: a trial read position over a sequence of received byte buffers, read as one
// without joining them. The frame decoder reads through it; the owner of the buffers drops
// `consumed()` bytes only once a whole frame was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <span>

namespace ruvo_common::h3 {

class ChunkCursor {
 public:
  // The chunks must outlive the cursor.
  explicit ChunkCursor(std::span<const Bytes> chunks);

  std::size_t remaining() const { return total_ - consumed_; }
  std::size_t consumed() const { return consumed_; }

  // Preconditions: remaining() >= 1, >= n.
  std::uint8_t get_u8();
  // The next n bytes: a slice of one received buffer when they lie in one, else a copy.
  Bytes take(std::size_t n);
  void skip(std::size_t n);
  // A VarInt; nothing (and the cursor unmoved) when cut short.
  std::optional<std::uint64_t> read_varint();

 private:
  void settle();  // moves past exhausted chunks

  std::span<const Bytes> chunks_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
  std::size_t consumed_ = 0;
  std::size_t total_ = 0;
};

}  // namespace ruvo_common::h3
