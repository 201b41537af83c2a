/*
 * Reads a list of Bytes chunks as one sequence. index_ and offset_ mark the next byte, consumed_
 * counts bytes read, and total_ is the sum of chunk sizes fixed at construction. Every read ends
 * with settle, which steps past finished or empty chunks, so whenever bytes remain,
 * chunks_[index_][offset_] is valid. Reading past the end throws out_of_range, except read_varint,
 * which returns nullopt.
 */
#include <algorithm>
#include <ruvo_common/h3/chunk_cursor.hpp>
#include <ruvo_common/varint.hpp>
#include <stdexcept>

namespace ruvo_common::h3 {

ChunkCursor::ChunkCursor(std::span<const Bytes> chunks) : chunks_(chunks) {
  for (const Bytes& c : chunks_) total_ += c.size();
  settle();
}

void ChunkCursor::settle() {
  while (index_ < chunks_.size() && offset_ >= chunks_[index_].size()) {
    ++index_;
    offset_ = 0;
  }
}

std::uint8_t ChunkCursor::get_u8() {
  if (remaining() < 1) throw std::out_of_range("cursor read past the end");
  const std::uint8_t b = chunks_[index_][offset_++];
  ++consumed_;
  settle();
  return b;
}

Bytes ChunkCursor::take(std::size_t n) {
  if (remaining() < n) throw std::out_of_range("cursor read past the end");
  if (n == 0) return {};
  const Bytes& current = chunks_[index_];
  // A request inside the current chunk is a slice sharing its buffer, and only a request spanning
  // chunks is copied. For chunks of 3 and 5 bytes with offset 1, take(4) copies 2 bytes from each.
  if (current.size() - offset_ >= n) {
    Bytes out = current.slice(offset_, offset_ + n);
    offset_ += n;
    consumed_ += n;
    settle();
    return out;
  }
  std::vector<std::uint8_t> joined;
  joined.reserve(n);
  while (joined.size() < n) {
    const Bytes& c = chunks_[index_];
    const std::size_t k = std::min(n - joined.size(), c.size() - offset_);
    joined.insert(joined.end(), c.begin() + offset_, c.begin() + offset_ + k);
    offset_ += k;
    consumed_ += k;
    settle();
  }
  return Bytes::from_vector(std::move(joined));
}

void ChunkCursor::skip(std::size_t n) {
  if (remaining() < n) throw std::out_of_range("cursor read past the end");
  while (n > 0) {
    const std::size_t k = std::min(n, chunks_[index_].size() - offset_);
    offset_ += k;
    consumed_ += k;
    n -= k;
    settle();
  }
}

// The first byte is only peeked to learn the length, so a varint cut short leaves the cursor where
// it was.
std::optional<std::uint64_t> ChunkCursor::read_varint() {
  if (remaining() < 1) return std::nullopt;
  const std::uint8_t first = chunks_[index_][offset_];
  const std::size_t n = VarInt::length_from_first_byte(first);
  if (remaining() < n) return std::nullopt;
  // Only the low six bits of the first byte belong to the value; the top two give the length.
  std::uint64_t value = get_u8() & 0x3F;
  for (std::size_t i = 1; i < n; ++i) value = (value << 8) | get_u8();
  return value;
}

}  // namespace ruvo_common::h3
