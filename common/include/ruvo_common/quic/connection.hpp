// A QUIC connection (client or server side) on ngtcp2, driven by one single-threaded
// asio::io_context: streams, datagrams, close, statistics.
//
// Threads: every coroutine and every stream operation runs on the connection's io_context
// thread. send_datagram, stop_datagrams, max_datagram_size, stats, close_reason, close and
// set_max_concurrent_uni_streams may be called from any thread.
// Cancellation: every awaiting operation may be cancelled (asio per-operation cancellation,
// e.g. `a || b`); it then throws asio's operation_aborted like any asio operation.
// Lifetime: Connection, SendStream and RecvStream are handles; when the last one is released
// the connection is closed with code 0. Written stream data stays alive until acknowledged,
// also after its SendStream handle is gone.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/quic/error.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_common::quic {

namespace detail {
class ConnectionImpl;
class ConnectionHandle;
}  // namespace detail

// Transport parameters and local limits of a connection.
struct TransportConfig {
  std::uint64_t max_concurrent_bidi_streams = 100;  // peer-opened, kept constant
  std::uint32_t max_concurrent_uni_streams = 20;    // peer-opened, changeable live
  // Initial receive windows (per stream, per connection).
  std::uint64_t stream_receive_window = 1 << 20;
  std::uint64_t receive_window = 8 << 20;
  // How far the windows may grow: a window whose credit the application takes back within a
  // few round trips is doubled, up to these (0: fixed windows). A fixed 1-MiB stream window
  // lets one stream move at most about half a mebibyte per round trip (26 MB/s at 20 ms);
  // a reader that stops holds no more than the window it had reached.
  std::uint64_t max_stream_receive_window = 8 << 20;
  std::uint64_t max_receive_window = 16 << 20;
  std::uint64_t max_datagram_frame_size = 65535;    // 0: no datagrams
  std::size_t datagram_receive_buffer = 1'250'000;  // oldest dropped beyond this
  std::size_t datagram_send_buffer = 1'048'576;     // oldest dropped beyond this
  std::size_t stream_send_buffer = 1 << 20;         // unsent bytes a writer may queue
  std::chrono::milliseconds max_idle_timeout{30'000};
  // Sends a PING once a third of the idle timeout both ends agreed on (the smaller of the two,
  // RFC 9000 10.1) has passed without a packet from the peer, so that a quiet connection stays
  // open while the peer answers. An unanswered PING restarts the idle timer at most once
  // (10.1), so a peer that vanishes still ends the connection after the timeout.
  bool keep_alive = false;
  std::chrono::milliseconds handshake_timeout{10'000};
  // Batched UDP I/O: several packets per system call (recvmmsg; GSO sends where the kernel
  // takes them, else one send per packet). Off: one packet per call.
  bool udp_batching = true;
};

// Counters and estimates of a connection. ngtcp2 0.12 counts none of the packet figures;
// they are counted here.
struct ConnectionStats {
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_tx_bytes = 0;
  std::uint64_t udp_rx_datagrams = 0;
  std::uint64_t udp_rx_bytes = 0;
  std::uint64_t datagrams_sent = 0;  // DATAGRAM frames put into packets
  std::uint64_t datagrams_received = 0;
  std::uint64_t datagrams_lost = 0;  // DATAGRAM frames declared lost
  // Taken by send_datagram and never put into a packet: dropped, oldest first, from a full
  // send buffer, or when ngtcp2 refused them or they no longer fit a packet on the path.
  std::uint64_t datagrams_unsent = 0;
  // Received and dropped, oldest first, from a full receive buffer before anyone took them.
  std::uint64_t datagrams_unread = 0;
  // Packets declared lost that carried stream data or datagrams (ngtcp2 0.12 counts losses per
  // stream and reports lost datagrams; a packet that carried neither is not counted, and one
  // that carried several streams' data, or stream data and datagrams, counts once for each).
  std::uint64_t lost_packets = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  std::chrono::nanoseconds rtt{0};  // smoothed
  std::chrono::nanoseconds min_rtt{0};
  std::chrono::nanoseconds latest_rtt{0};
};

class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();  // finishes the stream unless it was finished or reset

  explicit operator bool() const { return handle_ != nullptr; }
  std::int64_t id() const { return id_; }

  // Queues all of `data` (kept alive until acknowledged); waits while the unsent backlog
  // is above the send buffer. Errors: Stopped, ConnectionLost, ClosedStream.
  [[nodiscard]] asio::awaitable<std::expected<void, StreamError>> write_all(Bytes data);
  // Queues every piece in order, under the same rule, with one wake-up of the sender for the
  // whole batch.
  [[nodiscard]] asio::awaitable<std::expected<void, StreamError>> write_all(
      std::vector<Bytes> pieces);
  // Ends the stream after the queued data. Error: ClosedStream.
  [[nodiscard]] std::expected<void, StreamError> finish();
  // Abandons unsent data and sends RESET_STREAM with `code`. Error: ClosedStream.
  [[nodiscard]] std::expected<void, StreamError> reset(std::uint64_t code);
  // Higher values are sent first; equal values share round-robin. Default 0.
  void set_priority(std::int32_t priority);
  std::int32_t priority() const;
  // Waits until all data and the end are acknowledged (nullopt) or the peer stopped the
  // stream (its code). Error: ConnectionLost (also when we reset it: ClosedStream).
  [[nodiscard]] asio::awaitable<std::expected<std::optional<std::uint64_t>, StreamError>> stopped();

 private:
  friend class detail::ConnectionImpl;
  SendStream(std::shared_ptr<detail::ConnectionHandle> handle, std::int64_t id);
  void release();
  std::shared_ptr<detail::ConnectionHandle> handle_;
  std::int64_t id_ = -1;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();  // stops the stream with code 0 unless it was read to its end

  explicit operator bool() const { return handle_ != nullptr; }
  std::int64_t id() const { return id_; }

  // The next bytes in order, at most `max_len`; nullopt at the end of the stream.
  // Errors: Reset, ConnectionLost, ClosedStream.
  [[nodiscard]] asio::awaitable<std::expected<std::optional<Bytes>, StreamError>> read_chunk(
      std::size_t max_len = SIZE_MAX);
  // Everything received and not yet read, as the pieces it arrived in (no copy), at most
  // `max_total` bytes (the last piece cut to fit): at least one piece, or the end or the error
  // exactly as read_chunk reports them. Their credit goes back to the peer at once. An empty
  // batch at once when `max_total` is 0.
  [[nodiscard]] asio::awaitable<std::expected<std::optional<std::vector<Bytes>>, StreamError>>
  read_chunks(std::size_t max_total = SIZE_MAX);
  // Exactly `n` bytes. Errors as read_chunk, plus FinishedEarly.
  [[nodiscard]] asio::awaitable<std::expected<Bytes, StreamError>> read_exact(std::size_t n);
  // Fills up to buf.size() bytes; 0 at the end of the stream.
  [[nodiscard]] asio::awaitable<std::expected<std::size_t, StreamError>> read(
      std::span<std::uint8_t> buf);
  // Sends STOP_SENDING with `code` and discards what arrives. Error: ClosedStream.
  [[nodiscard]] std::expected<void, StreamError> stop(std::uint64_t code);

 private:
  friend class detail::ConnectionImpl;
  RecvStream(std::shared_ptr<detail::ConnectionHandle> handle, std::int64_t id);
  void release();
  std::shared_ptr<detail::ConnectionHandle> handle_;
  std::int64_t id_ = -1;
};

struct BidiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return handle_ != nullptr; }

  // Waits for the end of the TLS handshake. Error: why the connection ended instead.
  [[nodiscard]] asio::awaitable<std::expected<void, ConnectionError>> handshake();

  // Opening waits for stream credit from the peer.
  [[nodiscard]] asio::awaitable<std::expected<BidiStream, ConnectionError>> open_bi();
  asio::awaitable<std::expected<SendStream, ConnectionError>> open_uni();
  // Streams the peer opened, in order of arrival.
  [[nodiscard]] asio::awaitable<std::expected<BidiStream, ConnectionError>> accept_bi();
  asio::awaitable<std::expected<RecvStream, ConnectionError>> accept_uni();

  // Any thread. Queues one datagram; refused (never dropped silently) when too large.
  [[nodiscard]] std::expected<void, SendDatagramError> send_datagram(Bytes data);
  // Any thread. Drops the datagrams waiting to go out and refuses later ones (ConnectionLost),
  // each counted in datagrams_unsent: for a connection whose datagrams have no receiver any
  // more. Streams go on.
  void stop_datagrams();
  // Any thread. The largest datagram payload that fits now; nullopt when the peer takes none.
  std::optional<std::size_t> max_datagram_size() const;
  [[nodiscard]] asio::awaitable<std::expected<Bytes, ConnectionError>> read_datagram();
  // Connection's thread. Hands every datagram received from now on to `handler`, on that
  // thread, right after the packets that carried it were read; read_datagram gets none then.
  // What the handler sends leaves in the write that follows, without a turn of the event
  // loop in between. The handler must not throw, and lives as long as the connection state
  // (capture weakly what it must not keep alive). An empty handler restores read_datagram.
  void on_datagram(std::function<void(Bytes)> handler);

  // Any thread. Closes with an application code and reason (first close wins).
  void close(std::uint64_t code, std::string_view reason);
  // Any thread. Closes as close() does once what was written on the streams has arrived: every
  // byte acknowledged (or its stream reset or stopped) and every end asked for sent. Without
  // an acknowledgement for `stall` it closes all the same. A close() meanwhile wins.
  void close_when_acknowledged(std::uint64_t code, std::string_view reason,
                               std::chrono::milliseconds stall);
  // Waits until the connection has ended; its reason.
  asio::awaitable<ConnectionError> closed();
  // Any thread. The reason once ended.
  std::optional<ConnectionError> close_reason() const;

  // Any thread. The number of streams of each kind the peer may have open at once.
  void set_max_concurrent_uni_streams(std::uint32_t limit);

  // Any thread.
  ConnectionStats stats() const;
  asio::ip::udp::endpoint remote_address() const;
  asio::ip::udp::endpoint local_address() const;
  // Server side: the client's SNI ("" without); client side: the name connected to.
  std::string server_name() const;
  std::string alpn() const;
  std::uint64_t stable_id() const;

 private:
  friend class detail::ConnectionImpl;
  explicit Connection(std::shared_ptr<detail::ConnectionHandle> handle)
      : handle_(std::move(handle)) {}
  std::shared_ptr<detail::ConnectionHandle> handle_;
};

}  // namespace ruvo_common::quic
