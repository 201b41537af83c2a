/*
 * Builds the error values the datagram code returns, each with a fixed kind and text. The
 * IO-backed ones take their text and cause from an IoError or a msgpack ReadError.
 */
#include <ruvo_common/datagram/error.hpp>

namespace ruvo_common::datagram::errors {

SerializationError io(const IoError& io) {
  return SerializationError(SerializationErrorKind::IO, io.text(), io.cause());
}

SerializationError write_whole_buffer() {
  return io(io_error(IoErrorKind::WriteZero, "failed to write whole buffer"));
}

SerializationError value_write() {
  // The short-buffer IO error is kept as the cause, while the error itself has kind ValueWrite.
  // This lets callers tell a MessagePack value that did not fit apart from raw bytes that did not
  // fit, which write_whole_buffer reports as IO.
  return SerializationError(
      SerializationErrorKind::ValueWrite, "error while writing multi-byte MessagePack value",
      io_error(IoErrorKind::WriteZero, "failed to write whole buffer").as_cause());
}

SerializationError unsupported() { return io(io_error(IoErrorKind::Unsupported, "unsupported")); }

DeserializationError invalid(std::string text) {
  return DeserializationError(DeserializationErrorKind::Invalid, std::move(text));
}

DeserializationError num_value_read(const msgpack::ReadError& e) {
  return DeserializationError(DeserializationErrorKind::NumValueRead, e.text(), e.cause());
}

DeserializationError value_read(const msgpack::ReadError& e) {
  return DeserializationError(DeserializationErrorKind::ValueRead, e.text(), e.cause());
}

DeserializationError invalid_channel() {
  return DeserializationError(DeserializationErrorKind::InvalidChannel, "invalid channel");
}

}  // namespace ruvo_common::datagram::errors
