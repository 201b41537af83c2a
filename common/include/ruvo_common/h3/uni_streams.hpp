// Unidirectional streams of an HTTP/3 connection, client side.
//
// start_settings_stream: the client's control stream: stream type 0x00 and one SETTINGS frame
// (26 bytes in all, see control_stream_preamble), then held open, never finished, until the
// connection closes. Failing to open it closes the connection with 0x103 "unable to create
// control stream"; failing to write it, with 0x101 "unable to send settings over control".
//
// UniStreamAcceptor sorts the streams the server opens by their type:
//   0x00 control      -> handle_control_stream in a task of its own; a second one closes the
//                        connection with 0x103 "multiple control streams per connection"
//   0x01 push         -> ERROR "h3 push not implemented", stopped with 0x103
//   0x02, 0x03 QPACK  -> keep_open in a task of its own; a second one of a kind closes the
//                        connection with 0x103 "multiple qpack encoder (decoder) streams per
//                        connection"
//   0x54 WebTransport -> its session id is read and the stream handed on as a UniStream
//   anything else     -> ERROR "failed reading stream type: {}", stopped with 0x103
// A stream whose type or session id cannot be read is released without a word; so is one that
// does not deliver them within the header limit. Headers are read concurrently, at most
// `max_pending` streams at once (counting WebTransport streams not yet taken by next()), so
// a silent stream holds back no other; streams are handed on in the order their headers
// complete. While the bound is reached no new stream is accepted: the transport's stream
// limit then stops the server from opening more.
//
// handle_control_stream reads the server's control stream: its first frame must be SETTINGS
// enabling HTTP datagrams (else 0x109 "first frame must be a valid settings frame", or 0x10A
// "datagrams must be enabled"); afterwards only reserved frames may follow (GOAWAY and other
// unknown frames 0x105, forbidden frames 0x105, undecodable ones 0x106, the end 0x104). The
// frame reader bounds what a peer can make it buffer.
//
// Credit: OpenUniStreamTracker keeps the transport's limit of concurrently open server uni
// streams 10 to 30 above the number of live UniStreams: a new one raises the limit by 10 when
// 10 or fewer remain, a released one lowers it by 20 when 30 or more remain.
//
// Log target ruvo_common::h3::uni_streams.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/h3/frame_reader.hpp>
#include <ruvo_common/h3/recv_chunks.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <ruvo_common/varint.hpp>
#include <span>
#include <vector>

namespace ruvo_common::h3::test {
class UniStreamAcceptorPeer;
}  // namespace ruvo_common::h3::test

namespace ruvo_common::h3::uni_streams {

inline constexpr std::string_view kLogTarget = "ruvo_common::h3::uni_streams";

// Stream type 0x00 and the SETTINGS frame of the client's settings: 26 bytes.
std::vector<std::uint8_t> control_stream_preamble();

// Task body, spawned on its own handle of the connection.
asio::awaitable<void> start_settings_stream(quic::Connection connection);

// Task body: the server's control stream after its type.
asio::awaitable<void> handle_control_stream(quic::Connection connection,
                                            FrameReader<RecvChunks> reader);

// Task body: a QPACK stream the server opened, held open; data on it stops it with 0x102.
asio::awaitable<void> keep_open(quic::RecvStream stream);

class OpenUniStreamTracker {
 public:
  static constexpr std::uint32_t kInitialLimit = 20;

  // `set_limit` gives a new limit to the transport; called under the tracker's lock.
  explicit OpenUniStreamTracker(std::function<void(std::uint32_t)> set_limit)
      : set_limit_(std::move(set_limit)) {}
  // Gives the limit to the connection's set_max_concurrent_uni_streams.
  static std::shared_ptr<OpenUniStreamTracker> for_connection(quic::Connection connection);

  void on_new();
  void on_release();
  std::uint32_t open() const;
  std::uint32_t limit() const;

 private:
  mutable std::mutex mutex_;
  std::function<void(std::uint32_t)> set_limit_;
  std::uint32_t open_ = 0;
  std::uint32_t limit_ = kInitialLimit;
};

// The receive side of a server-opened WebTransport stream. It holds one credit of the tracker
// while it lives (weakly: once the tracker is gone, releasing it changes nothing).
class UniStream {
 public:
  UniStream(RecvChunks stream, const std::shared_ptr<OpenUniStreamTracker>& tracker);
  UniStream(UniStream&& other) noexcept;
  UniStream& operator=(UniStream&& other) noexcept;
  ~UniStream();

  // The next bytes in order, at most `max`; nothing at the end or on a read failure (then
  // error() says which).
  asio::awaitable<std::optional<Bytes>> read_chunk(std::size_t max);
  // Fills up to buf.size() bytes: 0 at the end; a transport failure as the error.
  [[nodiscard]] asio::awaitable<std::expected<std::size_t, quic::StreamError>> read(
      std::span<std::uint8_t> buf);
  const std::optional<quic::StreamError>& error() const { return chunks_.error(); }
  quic::RecvStream& stream() { return chunks_.stream(); }
  std::int64_t id() { return chunks_.stream().id(); }

 private:
  void release();
  RecvChunks chunks_;
  std::weak_ptr<OpenUniStreamTracker> tracker_;
};

struct WebTransportUniStream {
  UniStream stream;
  VarInt session_id;
};

struct AcceptorOptions {
  // How long a new stream may take to deliver its type and session id (and, in
  // accept_uni_streams, its hello).
  std::chrono::steady_clock::duration header_limit = std::chrono::seconds(10);
  // How many new streams may be under way at once (header being read, or read and not yet
  // taken); in accept_uni_streams the same bound applies again to the hellos.
  std::size_t max_pending = 32;
};

namespace detail {
struct AcceptorState;
}  // namespace detail

// The accepting runs in tasks of its own, started by the first next() on its executor and
// stopped when the acceptor is released.
class UniStreamAcceptor {
 public:
  explicit UniStreamAcceptor(quic::Connection connection, AcceptorOptions options = {});
  UniStreamAcceptor(UniStreamAcceptor&&) noexcept = default;
  UniStreamAcceptor& operator=(UniStreamAcceptor&&) = delete;
  ~UniStreamAcceptor();

  // The next WebTransport stream; nothing once the connection accepts no more streams.
  asio::awaitable<std::optional<WebTransportUniStream>> next();

  const AcceptorOptions& options() const { return options_; }

 private:
  friend class test::UniStreamAcceptorPeer;

  std::shared_ptr<OpenUniStreamTracker> tracker_;
  AcceptorOptions options_;
  std::shared_ptr<detail::AcceptorState> state_;
};

}  // namespace ruvo_common::h3::uni_streams
