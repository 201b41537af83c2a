// accept_uni_streams: the WebTransport unidirectional streams a server opens, each handed on
// with its session id and its UniHello already read, in the order the server opened them.
//
// A stream whose hello cannot be read (the stream ends or fails first, the value is not a
// UniHello, the value grows beyond kMaxHelloBytes, or it does not arrive within the acceptor's
// header limit) is logged at WARN (target ruvo_common::streams) as "reading hello for new uni
// stream failed" with its reason, released (returning its credit), and the next stream is
// read. Bytes that arrived beyond the hello stay in the stream's reader.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <ruvo_common/api/ruvo/room/stream_hellos.hpp>
#include <ruvo_common/buffer_chain.hpp>
#include <ruvo_common/h3/uni_streams.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/room_stream/codec.hpp>
#include <string_view>
#include <utility>

namespace ruvo_common::session {

namespace test {
class IncomingUniStreamsPeer;
}  // namespace test

inline constexpr std::string_view kLogTarget = "ruvo_common::streams";
// A UniHello is a few dozen bytes; a peer may not make us hold more than this for one.
inline constexpr std::size_t kMaxHelloBytes = 16 * 1024;

// The framed MessagePack value reader over a server-opened stream.
class FramedUniStream {
 public:
  explicit FramedUniStream(h3::uni_streams::UniStream stream) : stream_(std::move(stream)) {}

  // The next complete value; nothing at a clean end of the stream; a DecodeError otherwise
  // (sticky). At most `max_buffered` bytes of an incomplete value are held.
  asio::awaitable<std::expected<std::optional<Bytes>, room_stream::DecodeError>> next(
      std::size_t max_buffered = SIZE_MAX);

  h3::uni_streams::UniStream& stream() { return stream_; }
  const room_stream::FramedValueReader& reader() const { return reader_; }
  // The stream and the bytes read from it beyond the last value taken.
  std::pair<h3::uni_streams::UniStream, buffer_chain::BufferChain> into_parts() && {
    return {std::move(stream_), reader_.buffer()};
  }

 private:
  h3::uni_streams::UniStream stream_;
  room_stream::FramedValueReader reader_;
};

struct IncomingUniStream {
  api::ruvo::room::UniHello hello;
  FramedUniStream stream;
  VarInt session_id;
};

// Reads the stream's first value as a UniHello (bounded by kMaxHelloBytes and `limit`).
asio::awaitable<std::expected<IncomingUniStream, room_stream::DecodeError>> read_uni_hello(
    h3::uni_streams::WebTransportUniStream stream, std::chrono::steady_clock::duration limit);

class IncomingUniStreams {
 public:
  explicit IncomingUniStreams(quic::Connection connection,
                              h3::uni_streams::AcceptorOptions options = {})
      : acceptor_(std::move(connection), options) {}

  // The next stream; nothing once the connection accepts no more (and from then on).
  asio::awaitable<std::optional<IncomingUniStream>> next();

 private:
  friend class test::IncomingUniStreamsPeer;
  h3::uni_streams::UniStreamAcceptor acceptor_;
  bool ended_ = false;
};

inline IncomingUniStreams accept_uni_streams(quic::Connection connection,
                                             h3::uni_streams::AcceptorOptions options = {}) {
  return IncomingUniStreams(std::move(connection), options);
}

}  // namespace ruvo_common::session
