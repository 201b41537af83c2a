/*
 * Frames a socket stream as a MessagePack integer length followed by that many raw bytes. The
 * encoder writes either the length prefix or the payload bytes, depending on the item's kind. The
 * decoder reads a length prefix, stores it in pending_, and then returns data chunks that count
 * pending_ down to zero before it reads the next prefix. socket_io_error wraps an I/O failure as a
 * SocketStreamError of kind Io and keeps its cause.
 */
#include <algorithm>
#include <array>
#include <ruvo_common/msgpack/error.hpp>
#include <ruvo_common/msgpack/int_form.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <ruvo_common/socket_stream/codec.hpp>

namespace ruvo_common::socket_stream {

SocketStreamError socket_io_error(const IoError& io) {
  return SocketStreamError(SocketStreamErrorKind::Io, io.text(), io.cause());
}

void SocketStreamEncoder::encode(const SocketStream& item, std::vector<std::uint8_t>& out) const {
  if (item.kind == SocketStream::Kind::Length) {
    const auto e = msgpack::encode_uint(item.length);
    out.insert(out.end(), e.bytes.begin(), e.bytes.begin() + e.size);
  } else {
    out.insert(out.end(), item.data.begin(), item.data.end());
  }
}

std::expected<std::optional<SocketStream>, SocketStreamError> SocketStreamDecoder::decode(
    buffer_chain::BufferChain& buffer) {
  if (buffer.empty()) return std::optional<SocketStream>{};
  if (pending_ > 0) {
    const auto front = buffer.buffers().front();
    // Takes only what the first buffer holds, so a payload spread over several buffers comes out
    // as several Data items. For example, with pending 10 and a 4-byte front buffer, this returns
    // 4 bytes and leaves pending at 6.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pending_, front.size()));
    pending_ -= n;
    return SocketStream::make_data(buffer.split_to(n));
  }
  // The cursor reads ahead without consuming. The buffer is advanced only once the whole prefix is
  // present, so an incomplete prefix leaves it untouched for the next call.
  auto cursor = buffer.cursor();
  const std::uint8_t marker = cursor.get_u8();
  std::size_t width = 0;
  bool is_signed = false;
  // Markers from 0xE0 up are negative fixints, which cannot be a length.
  if (marker >= 0xE0) {
    return std::unexpected(SocketStreamError(SocketStreamErrorKind::OutOfRange,
                                             std::string(msgpack::errors::kOutOfRange)));
  }
  // Markers up to 0x7F are positive fixints: the value is the marker itself and no more bytes
  // follow.
  if (marker > 0x7F) {
    const auto form = msgpack::int_form(marker);
    if (!form) {
      return std::unexpected(SocketStreamError(SocketStreamErrorKind::TypeMismatch,
                                               std::string(msgpack::errors::kTypeMismatch)));
    }
    width = form->width;
    is_signed = form->is_signed;
  }
  if (cursor.remaining() < width) return std::optional<SocketStream>{};
  std::uint64_t value = marker;
  if (width > 0) {
    std::array<std::uint8_t, 8> b{};
    cursor.copy_to_slice(std::span(b.data(), width));
    value = 0;
    // The bytes are assembled big-endian; for example, width 2 with bytes 0x01 0x00 gives 256.
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | b[i];
    // Signed forms are accepted only when their top bit shows a non-negative value.
    if (is_signed && (b[0] & 0x80) != 0) {
      return std::unexpected(SocketStreamError(SocketStreamErrorKind::OutOfRange,
                                               std::string(msgpack::errors::kOutOfRange)));
    }
  }
  buffer.advance(cursor.consumed());
  pending_ = value;
  return SocketStream::make_length(value);
}

}  // namespace ruvo_common::socket_stream
