// accept_uni_streams: the WebTransport unidirectional streams a server opens, each handed on
// with its session id and its UniHello already read, in the order their hellos complete.
//
// Hellos are read concurrently, at most the acceptor's `max_pending` at once (counting streams
// read and not yet taken), so a silent stream holds back no other. A stream whose hello cannot
// be read (the stream ends or fails first, the value is not a UniHello, the value grows beyond
// kMaxHelloBytes, or it does not arrive within the acceptor's header limit) is logged at WARN
// (target ruvo_common::streams) as "reading hello for new uni stream failed" with its reason
// and released (returning its credit). Bytes that arrived beyond the hello stay in the
// stream's reader.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <ruvo_common/api/ruvo/room/stream_hellos.hpp>
#include <ruvo_common/buffer_chain.hpp>
#include <ruvo_common/h3/uni_streams.hpp>
#include <ruvo_common/intake.hpp>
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
// What FramedUniStream::next holds of one value when the caller names no bound: what the
// room stream holds.
inline constexpr std::size_t kMaxValueBytes = room_stream::kMaxValueBytes;

// The framed MessagePack value reader over a server-opened stream.
class FramedUniStream {
 public:
  explicit FramedUniStream(h3::uni_streams::UniStream stream) : stream_(std::move(stream)) {}

  // The next complete value; nothing at a clean end of the stream; a DecodeError otherwise
  // (sticky). At most `max_buffered` bytes of an incomplete value are held: a larger value
  // fails with Io "value larger than {max_buffered} bytes".
  [[nodiscard]] asio::awaitable<std::expected<std::optional<Bytes>, room_stream::DecodeError>> next(
      std::size_t max_buffered = kMaxValueBytes);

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
[[nodiscard]] asio::awaitable<std::expected<IncomingUniStream, room_stream::DecodeError>>
read_uni_hello(h3::uni_streams::WebTransportUniStream stream,
               std::chrono::steady_clock::duration limit);

// The reading runs in tasks of its own, started by the first next() on its executor and
// stopped when the sequence is released.
class IncomingUniStreams {
 public:
  explicit IncomingUniStreams(quic::Connection connection,
                              h3::uni_streams::AcceptorOptions options = {});
  IncomingUniStreams(IncomingUniStreams&&) noexcept = default;
  IncomingUniStreams& operator=(IncomingUniStreams&&) = delete;
  ~IncomingUniStreams();

  // The next stream; nothing once the connection accepts no more (and from then on).
  asio::awaitable<std::optional<IncomingUniStream>> next();

 private:
  friend class test::IncomingUniStreamsPeer;
  quic::Connection connection_;
  h3::uni_streams::AcceptorOptions options_;
  // Shared with the reading task, which keeps it while it runs.
  std::shared_ptr<h3::uni_streams::UniStreamAcceptor> acceptor_;
  std::shared_ptr<Intake<IncomingUniStream>> intake_;
};

inline IncomingUniStreams accept_uni_streams(quic::Connection connection,
                                             h3::uni_streams::AcceptorOptions options = {}) {
  return IncomingUniStreams(std::move(connection), options);
}

}  // namespace ruvo_common::session
