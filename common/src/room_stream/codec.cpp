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
  auto end = msgpack::detail::scan_value(ChainSource(buffer), progress);
  if (!end) {
    if (end.error().end_of_input()) return std::optional<Bytes>{};
    return std::unexpected(
        DecodeError(DecodeErrorKind::ValueRead, std::string(msgpack::errors::kDataRead)));
  }
  if (*end > buffer.remaining()) return std::optional<Bytes>{};
  progress = msgpack::ScanProgress{};
  return std::optional<Bytes>{buffer.split_to(*end)};
}

std::expected<std::optional<Bytes>, DecodeError> FramedValueReader::next() {
  if (failure_) return std::unexpected(*failure_);
  auto item = decoder_.decode(buffer_, progress_);
  if (!item) {
    failure_ = item.error();
  } else if (!*item && buffer_.remaining() >= max_value_bytes_) {
    failure_ = decode_io_error(io_error(
        IoErrorKind::InvalidData, fmt::format("value larger than {} bytes", max_value_bytes_)));
    return std::unexpected(*failure_);
  }
  return item;
}

std::expected<std::optional<Bytes>, DecodeError> FramedValueReader::finish() {
  auto item = next();
  if (!item || item->has_value() || buffer_.empty()) return item;
  failure_ = decode_io_error(io_error(IoErrorKind::UnexpectedEof, "bytes remaining on stream"));
  return std::unexpected(*failure_);
}

void FramedValueReader::fail(const IoError& io) {
  if (!failure_) failure_ = decode_io_error(io);
}

}  // namespace ruvo_common::room_stream
