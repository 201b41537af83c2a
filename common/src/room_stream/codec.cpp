/*
 * Splits msgpack values off the front of a BufferChain as byte frames, using a resumable scan that
 * reads the chain through ChainSource. FramedValueReader builds on that decoder and hands out
 * complete values. A value that outgrows max_value_bytes_ becomes either a failure or an
 * OversizedValue head whose remaining bytes are discarded later. The reader keeps its first
 * failure, so every later call returns it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ruvo_common/room_stream/codec.hpp>

#include "msgpack/scan.hpp"

namespace ruvo_common::room_stream {

EncodeError encode_io_error(const IoError& io) {
  return EncodeError(EncodeErrorKind::Io, io.text(), io.cause());
}

EncodeError write_zero_error() {
  return encode_io_error(io_error(IoErrorKind::WriteZero, "failed to write frame to transport"));
}

DecodeError decode_error(const msgpack::ReadError& e) {
  return DecodeError(DecodeErrorKind::Decode, e.text(), e.cause());
}

DecodeError decode_io_error(const IoError& io) {
  return DecodeError(DecodeErrorKind::Io, io.text(), io.cause());
}

namespace {

// Random reads over the chain's buffers; remembers where the last read landed, because the
// scan reads forward.
class ChainSource {
 public:
  explicit ChainSource(const buffer_chain::BufferChain& chain) : chain_(chain) {}

  std::size_t size() const { return chain_.remaining(); }

  // Fails when pos..pos+n runs past the chain. The cursor only moves forward, and a read before it
  // restarts from the first buffer. Example: with buffers of 3 and 5 bytes, pos 4 and n 2 skip the
  // first buffer (base 3) and copy from offset 1 of the second.
  bool read(std::size_t pos, std::size_t n, std::uint8_t* out) const {
    if (pos > size() || size() - pos < n) return false;
    const auto& bufs = chain_.buffers();
    if (pos < base_) {
      index_ = 0;
      base_ = 0;
    }
    while (pos >= base_ + bufs[index_].size()) {
      base_ += bufs[index_].size();
      ++index_;
    }
    std::size_t i = index_;
    std::size_t offset = pos - base_;
    while (n > 0) {
      const std::size_t step = std::min(n, bufs[i].size() - offset);
      std::memcpy(out, bufs[i].data() + offset, step);
      out += step;
      n -= step;
      ++i;
      offset = 0;
    }
    return true;
  }

 private:
  const buffer_chain::BufferChain& chain_;
  mutable std::size_t index_ = 0;
  mutable std::size_t base_ = 0;
};

}  // namespace

std::expected<std::optional<Bytes>, DecodeError> MsgPackBytesDecoder::decode(
    buffer_chain::BufferChain& buffer) const {
  msgpack::ScanProgress progress;
  return decode(buffer, progress);
}

std::expected<std::optional<Bytes>, DecodeError> MsgPackBytesDecoder::decode(
    buffer_chain::BufferChain& buffer, msgpack::ScanProgress& progress) const {
  if (buffer.empty()) return std::optional<Bytes>{};
  // progress carries over between calls, so a value split across arrivals is scanned on from where
  // the last call stopped.
  auto end = msgpack::detail::scan_value(ChainSource(buffer), progress);
  if (!end) {
    if (end.error().end_of_input()) return std::optional<Bytes>{};
    return std::unexpected(
        DecodeError(DecodeErrorKind::ValueRead, std::string(msgpack::errors::kDataRead)));
  }
  // The scan can report an end beyond the bytes held; the value is not whole yet, and progress is
  // kept for the next call.
  if (*end > buffer.remaining()) return std::optional<Bytes>{};
  progress = msgpack::ScanProgress{};
  return std::optional<Bytes>{buffer.split_to(*end)};
}

std::expected<std::optional<Bytes>, DecodeError> FramedValueReader::next() {
  for (;;) {
    auto item = next_item();
    if (!item) return std::unexpected(item.error());
    if (!*item) return std::optional<Bytes>{};
    // OversizedValue items are passed over, so only whole values come out of next.
    if (auto* value = std::get_if<Bytes>(&**item)) return std::optional<Bytes>{std::move(*value)};
  }
}

// Discards what it can of the pending skip; true once the skip is done, false when more bytes must
// arrive first.
std::expected<bool, DecodeError> FramedValueReader::pass_over() {
  for (;;) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(skip_->discard, buffer_.remaining()));
    buffer_.advance(n);
    skip_->discard -= n;
    if (skip_->discard > 0) return false;
    if (skip_->count == 0) {
      skip_.reset();
      return true;
    }
    if (buffer_.empty()) return false;
    msgpack::ScanProgress progress{0, skip_->count};
    auto end = msgpack::detail::scan_value(ChainSource(buffer_), progress);
    if (!end && !end.error().end_of_input()) {
      return std::unexpected(
          DecodeError(DecodeErrorKind::ValueRead, std::string(msgpack::errors::kDataRead)));
    }
    // Either the value's end (maybe beyond the bytes here), or the marker the scan could not
    // read whole, with the values left counting it; a marker at the very front waits for more.
    skip_->discard = end ? *end : progress.pos;
    skip_->count = end ? 0 : progress.count;
    if (!end && progress.pos == 0) return false;
  }
}

std::expected<std::optional<FramedValueReader::Item>, DecodeError> FramedValueReader::next_item() {
  if (failure_) return std::unexpected(*failure_);
  if (skip_) {
    auto passed = pass_over();
    if (!passed) {
      failure_ = passed.error();
      return std::unexpected(*failure_);
    }
    if (!*passed) return std::optional<Item>{};
  }
  auto item = decoder_.decode(buffer_, progress_);
  if (!item) {
    failure_ = item.error();
    return std::unexpected(*failure_);
  }
  if (*item) return std::optional<Item>{std::move(**item)};
  // Nothing whole yet: below the cap more bytes may complete the value; at or above it the value
  // counts as oversized.
  if (buffer_.remaining() < max_value_bytes_) return std::optional<Item>{};
  if (!skip_oversized_) {
    failure_ = decode_io_error(io_error(
        IoErrorKind::InvalidData, fmt::format("value larger than {} bytes", max_value_bytes_)));
    return std::unexpected(*failure_);
  }
  // The scan stopped at the value's end beyond the bytes here, or at a marker it could not
  // read whole: what lies before is the head, and the scan goes on from there as bytes come.
  const auto held =
      static_cast<std::size_t>(std::min<std::uint64_t>(progress_.pos, buffer_.remaining()));
  // Example: a scan stopped at pos 100000 with 70000 bytes held hands out those 70000 as the head
  // and leaves 30000 for pass_over to discard.
  skip_ = Skip{progress_.pos - held, progress_.count};
  progress_ = msgpack::ScanProgress{};
  ++oversized_values_;
  return std::optional<Item>{OversizedValue{buffer_.split_to(held)}};
}

std::expected<std::optional<Bytes>, DecodeError> FramedValueReader::finish() {
  auto item = next();
  // A value or an error passes through; with neither, leftover bytes or an unfinished skip mean
  // the stream ended inside a value.
  if (!item || item->has_value() || (buffer_.empty() && !skip_)) return item;
  failure_ = decode_io_error(io_error(IoErrorKind::UnexpectedEof, "bytes remaining on stream"));
  return std::unexpected(*failure_);
}

void FramedValueReader::fail(const IoError& io) {
  // Only the first failure is kept; later ones do not replace it.
  if (!failure_) failure_ = decode_io_error(io);
}

}  // namespace ruvo_common::room_stream
