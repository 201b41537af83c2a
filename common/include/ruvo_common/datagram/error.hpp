// The datagram format's errors: SerializationError when writing, DeserializationError when
// reading. Callers drop a datagram that fails to read (the room client counts it).
#pragma once

#include <ruvo_common/error.hpp>
#include <ruvo_common/io_error.hpp>
#include <ruvo_common/msgpack/error.hpp>
#include <string>

namespace ruvo_common::datagram {

enum class SerializationErrorKind {
  IO,          // the destination failed; the I/O error's text ("failed to write whole buffer",
               // "unsupported"), its cause the I/O error's own cause
  ValueWrite,  // "error while writing multi-byte MessagePack value", caused by the I/O error
};
using SerializationError = BasicError<SerializationErrorKind>;

enum class DeserializationErrorKind {
  IO,              // an I/O error (not produced by the readers here)
  Invalid,         // "trailing bytes", "too many channels", "only 3d position supported" or
                   // "session prefix cut short"
  NumValueRead,    // reading a number failed: marker, data, type mismatch or out of range
  ValueRead,       // reading a marker, map, array, boolean or binary failed
  InvalidChannel,  // a channel number from 64 to 255: "invalid channel"
};
using DeserializationError = BasicError<DeserializationErrorKind>;

namespace errors {
SerializationError io(const IoError& io);
// The slice had no room: IO "failed to write whole buffer" (kind WriteZero).
SerializationError write_whole_buffer();
// A MessagePack value did not fit: ValueWrite caused by "failed to write whole buffer".
SerializationError value_write();
// DatagramHeader::serialize of an Other header: IO "unsupported".
SerializationError unsupported();

DeserializationError invalid(std::string text);
// The reader's failure as NumValueRead / ValueRead, keeping its text.
DeserializationError num_value_read(const msgpack::ReadError& e);
DeserializationError value_read(const msgpack::ReadError& e);
DeserializationError invalid_channel();
}  // namespace errors

}  // namespace ruvo_common::datagram
