// The byte stream of a reliable peer socket: every message is [MessagePack unsigned integer
// length][that many bytes]. SocketStream items are the two halves; a message may arrive as
// several Data items.
//
//   std::vector<std::uint8_t> out;
//   socket_stream::SocketStreamEncoder enc;
//   enc.encode(socket_stream::SocketStream::length(msg.size()), out);
//   enc.encode(socket_stream::SocketStream::data(msg), out);
//
//   socket_stream::SocketStreamDecoder dec;   // per stream; keeps the bytes left of the current
//   chunk chain.push(received); while (auto item = dec.decode(chain)) { if (!*item) break; ... }
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/buffer_chain.hpp>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/error.hpp>
#include <ruvo_common/io_error.hpp>
#include <vector>

namespace ruvo_common::socket_stream {

struct SocketStream {
  enum class Kind { Length, Data };
  Kind kind = Kind::Length;
  std::uint64_t length = 0;  // Length: the byte count of the next chunk
  Bytes data;                // Data: some or all bytes of the announced chunk

  static SocketStream make_length(std::uint64_t n) { return {Kind::Length, n, {}}; }
  static SocketStream make_data(Bytes bytes) { return {Kind::Data, 0, std::move(bytes)}; }

  friend bool operator==(const SocketStream&, const SocketStream&) = default;
};

enum class SocketStreamErrorKind {
  Io,            // the stream failed (the I/O error's text)
  TypeMismatch,  // a length marker that is not an integer:
                 // "the type decoded isn't match with the expected one"
  OutOfRange,    // a negative length: "out of range integral type conversion attempted"
};
using SocketStreamError = BasicError<SocketStreamErrorKind>;

SocketStreamError socket_io_error(const IoError& io);

class SocketStreamEncoder {
 public:
  // Length: n as an unsigned integer in the smallest form (127 -> 7F, 128 -> CC 80,
  // 70000 -> CE 00 01 11 70). Data: the bytes as they are.
  void encode(const SocketStream& item, std::vector<std::uint8_t>& out) const;
};

class SocketStreamDecoder {
 public:
  // Nothing yet; a Length (the integer at the front, consumed only when complete; any
  // integer form with a value of 0 or more); or a Data item of at most the bytes still owed
  // to the current chunk (taken from the front buffer without copying). A length of 0 gives
  // a Length of 0 and no Data.
  [[nodiscard]] std::expected<std::optional<SocketStream>, SocketStreamError> decode(
      buffer_chain::BufferChain& buffer);

  // Bytes of the current chunk not delivered yet.
  std::uint64_t pending() const { return pending_; }

 private:
  std::uint64_t pending_ = 0;
};

}  // namespace ruvo_common::socket_stream
