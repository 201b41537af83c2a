// The MessagePack stream codec of the room streams: records go out one MessagePack value per
// item, back to back with no length prefix, and come in as the raw bytes of one complete
// value at a time, cut out of the received bytes without copying them.
//
// Write side:
//   std::vector<std::uint8_t> buf;
//   room_stream::MsgPackEncoder{}.encode(record, buf);   // record.write_msgpack(msgpack::Writer&)
//   ... write all of buf to the stream, then clear it (each send is complete on its own).
//
// Read side (transport-agnostic; the stream code feeds what it receives):
//   room_stream::FramedValueReader reader;
//   reader.push(chunk);
//   while (auto item = reader.next()) {        // expected<optional<Bytes>, DecodeError>
//     if (!*item) break;                       // nothing complete yet: wait for more bytes
//     ... decode **item (one whole value) with msgpack::Reader ...
//   }
//   On end of stream: reader.finish() gives a last value, nothing (clean end) or the
//   Io error "bytes remaining on stream".
//   A reader told to pass over values larger than its bound gives them out of next_item() as
//   OversizedValue and reads on at the next value.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/buffer_chain.hpp>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/error.hpp>
#include <ruvo_common/fault.hpp>
#include <ruvo_common/io_error.hpp>
#include <ruvo_common/msgpack/error.hpp>
#include <ruvo_common/msgpack/skip.hpp>
#include <ruvo_common/msgpack/value.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <string>
#include <variant>
#include <vector>

namespace ruvo_common::room_stream {

enum class EncodeErrorKind {
  Io,       // the stream failed, or accepted 0 bytes ("failed to write frame to transport")
  Framing,  // the MessagePack writer refused a value
};
// Its text and cause are those of the wrapped error.
using EncodeError = BasicError<EncodeErrorKind>;

enum class DecodeErrorKind {
  Decode,     // a complete value is not the expected record (the reader's text)
  Io,         // the stream failed, or ended inside a value ("bytes remaining on stream")
  ValueRead,  // no value boundary: "failed to read MessagePack marker" / "... data"
};
using DecodeError = BasicError<DecodeErrorKind>;

EncodeError encode_io_error(const IoError& io);
// The stream accepted 0 bytes: Io "failed to write frame to transport" (kind WriteZero).
EncodeError write_zero_error();
DecodeError decode_error(const msgpack::ReadError& e);
DecodeError decode_io_error(const IoError& io);

// Something that writes itself as one MessagePack value.
template <class T>
concept MsgPackRecord = requires(const T& record, msgpack::Writer& w) {
  record.write_msgpack(w);
};

class MsgPackEncoder {
 public:
  // Appends `record` as one value to `buffer`. Framing when a value cannot be written (a
  // length beyond 2^32 - 1); the buffer then holds a partial value the caller discards.
  template <MsgPackRecord T>
  [[nodiscard]] std::expected<void, EncodeError> encode(const T& record,
                                                        std::vector<std::uint8_t>& buffer) const {
    return guarded([&](msgpack::Writer& w) { record.write_msgpack(w); }, buffer);
  }
  [[nodiscard]] std::expected<void, EncodeError> encode(const msgpack::Value& value,
                                                        std::vector<std::uint8_t>& buffer) const {
    return guarded([&](msgpack::Writer& w) { msgpack::write_value(w, value); }, buffer);
  }

 private:
  template <class F>
  [[nodiscard]] static std::expected<void, EncodeError> guarded(F&& write,
                                                                std::vector<std::uint8_t>& buffer) {
    try {
      msgpack::Writer w(buffer);
      write(w);
      return {};
    } catch (const Fault& f) {
      return std::unexpected(EncodeError(EncodeErrorKind::Framing, f.what()));
    }
  }
};

// Cuts one complete value at a time off the front of the read buffer. The boundary scan
// starts again at the front on every call unless given the progress of the last one; it never
// copies or allocates, and nesting costs no stack.
class MsgPackBytesDecoder {
 public:
  // Nothing yet (buffer empty, or the value not complete: the buffer is left as it is); the
  // bytes of one complete value, taken off the buffer (a slice when they lie in one received
  // buffer, else one copy of just that value); or ValueRead "failed to read MessagePack data"
  // for marker 0xC1 where a value should start or inside it.
  [[nodiscard]] std::expected<std::optional<Bytes>, DecodeError> decode(
      buffer_chain::BufferChain& buffer) const;
  // The same, with the scan going on from `progress` (left by earlier calls on this buffer,
  // whose front has not changed since); it starts over once a value has been cut.
  [[nodiscard]] std::expected<std::optional<Bytes>, DecodeError> decode(
      buffer_chain::BufferChain& buffer, msgpack::ScanProgress& progress) const;
};

// What a framed value reader holds of one value unless told otherwise.
inline constexpr std::size_t kMaxValueBytes = 1024 * 1024;

// A value larger than the reader's bound, passed over: `head` holds its first bytes, as far as
// the boundary scan had read them whole when the bound was reached (the bound at most).
struct OversizedValue {
  Bytes head;
};

// The framed value reader of one stream: its read buffer and the decoder, with a sticky
// failure (after a failure every call returns that failure again).
class FramedValueReader {
 public:
  using Item = std::variant<Bytes, OversizedValue>;

  // At most `max_value_bytes` of one value are held: once that many bytes are buffered and
  // no value is complete, next() fails with Io "value larger than {max_value_bytes} bytes",
  // unless the reader passes over such values (skip_oversized_values).
  explicit FramedValueReader(std::size_t max_value_bytes = kMaxValueBytes)
      : max_value_bytes_(max_value_bytes) {}

  // From now on a value over the bound is no failure: next_item() gives its head once, and
  // the rest of it is passed over as it arrives, by the lengths and counts its headers
  // declare, without holding it. What cannot be framed still fails.
  void skip_oversized_values() { skip_oversized_ = true; }

  // Queues received bytes (no copy).
  void push(Bytes chunk) { buffer_.push(std::move(chunk)); }
  // The next complete value; a reader that passes over large values leaves them out.
  [[nodiscard]] std::expected<std::optional<Bytes>, DecodeError> next();
  // The same, with the values passed over given out as OversizedValue.
  [[nodiscard]] std::expected<std::optional<Item>, DecodeError> next_item();
  // The stream ended: a last complete value, or nothing with an empty buffer (the sequence
  // ends), or Io "bytes remaining on stream" when an incomplete value is left (also one
  // being passed over).
  [[nodiscard]] std::expected<std::optional<Bytes>, DecodeError> finish();
  // The stream failed: the failure becomes sticky as DecodeError::Io.
  void fail(const IoError& io);

  const buffer_chain::BufferChain& buffer() const { return buffer_; }
  bool failed() const { return failure_.has_value(); }
  std::size_t max_value_bytes() const { return max_value_bytes_; }
  // How many more bytes the incomplete value at the front may take (0 once failed).
  std::size_t room_left() const {
    return failure_ || buffer_.remaining() >= max_value_bytes_
               ? 0
               : max_value_bytes_ - buffer_.remaining();
  }
  // Values passed over so far.
  std::uint64_t oversized_values() const { return oversized_values_; }

 private:
  // Where the value being passed over stands: bytes still to let go of before the scan reads
  // on, and the values (this one's elements) still to pass then.
  struct Skip {
    std::uint64_t discard = 0;
    std::uint64_t count = 0;
  };
  // Lets go of what arrived of the value passed over; true once it has ended.
  [[nodiscard]] std::expected<bool, DecodeError> pass_over();

  std::size_t max_value_bytes_;
  bool skip_oversized_ = false;
  buffer_chain::BufferChain buffer_;
  MsgPackBytesDecoder decoder_;
  msgpack::ScanProgress progress_;
  std::optional<Skip> skip_;
  std::uint64_t oversized_values_ = 0;
  std::optional<DecodeError> failure_;
};

}  // namespace ruvo_common::room_stream
