// The public handles: thin forwarding to the connection state machine.
#include <asio/dispatch.hpp>
#include <ruvo_common/quic/connection.hpp>

#include "quic/conn_impl.hpp"

namespace ruvo_common::quic {

using detail::ConnectionHandle;

// A stream is a shared connection handle plus a stream id. A moved-from or released stream has a
// null handle, and its id is set to -1 when moved from. Operations on it then report ClosedStream,
// do nothing, or return 0.
SendStream::SendStream(std::shared_ptr<ConnectionHandle> handle, std::int64_t id)
    : handle_(std::move(handle)), id_(id) {}
SendStream::SendStream(SendStream&& o) noexcept
    : handle_(std::move(o.handle_)), id_(std::exchange(o.id_, -1)) {}
// The stream this object currently holds is released before it takes over the other one.
// Self-assignment changes nothing.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = std::move(o.handle_);
    id_ = std::exchange(o.id_, -1);
  }
  return *this;
}
SendStream::~SendStream() { release(); }

// impl and id are copied into the lambda so the connection state stays alive until release runs on
// its executor. dispatch runs the lambda inline when already on that executor. Because handle_ is
// reset, a second call, such as from the destructor after a move-assignment, does nothing.
void SendStream::release() {
  if (!handle_) return;
  auto impl = handle_->impl;
  auto id = id_;
  // The state machine lives on the io thread; a handle may die elsewhere.
  asio::dispatch(impl->executor(), [impl, id] { impl->release_send(id); });
  handle_.reset();
}

asio::awaitable<std::expected<void, StreamError>> SendStream::write_all(Bytes data) {
  // The local copy of the handle keeps the connection state alive while the coroutine is
  // suspended, even if this object is destroyed meanwhile.
  auto handle = handle_;
  if (!handle) co_return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  co_return co_await handle->impl->stream_write(id_, std::move(data));
}
asio::awaitable<std::expected<void, StreamError>> SendStream::write_all(std::vector<Bytes> pieces) {
  auto handle = handle_;
  if (!handle) co_return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  co_return co_await handle->impl->stream_write_pieces(id_, std::move(pieces));
}
std::expected<void, StreamError> SendStream::finish() {
  if (!handle_) return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  return handle_->impl->stream_finish(id_);
}
std::expected<void, StreamError> SendStream::reset(std::uint64_t code) {
  if (!handle_) return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  return handle_->impl->stream_reset(id_, code);
}
// On a released stream, set_priority is silently ignored and priority() reports 0.
void SendStream::set_priority(std::int32_t priority) {
  if (handle_) handle_->impl->stream_set_priority(id_, priority);
}
std::int32_t SendStream::priority() const {
  return handle_ ? handle_->impl->stream_priority(id_) : 0;
}
asio::awaitable<std::expected<std::optional<std::uint64_t>, StreamError>> SendStream::stopped() {
  auto handle = handle_;
  if (!handle) co_return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  co_return co_await handle->impl->stream_stopped(id_);
}

// Same ownership scheme as SendStream: releasing tells the state machine, on its executor, that
// this receive side is dropped.
RecvStream::RecvStream(std::shared_ptr<ConnectionHandle> handle, std::int64_t id)
    : handle_(std::move(handle)), id_(id) {}
RecvStream::RecvStream(RecvStream&& o) noexcept
    : handle_(std::move(o.handle_)), id_(std::exchange(o.id_, -1)) {}
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = std::move(o.handle_);
    id_ = std::exchange(o.id_, -1);
  }
  return *this;
}
RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!handle_) return;
  auto impl = handle_->impl;
  auto id = id_;
  asio::dispatch(impl->executor(), [impl, id] { impl->release_recv(id); });
  handle_.reset();
}

asio::awaitable<std::expected<std::optional<Bytes>, StreamError>> RecvStream::read_chunk(
    std::size_t max_len) {
  auto handle = handle_;
  if (!handle) co_return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  // A zero length returns an empty chunk at once rather than nullopt, so it is never mistaken for
  // end of stream.
  if (max_len == 0) co_return std::optional<Bytes>(Bytes());
  co_return co_await handle->impl->stream_read_chunk(id_, max_len);
}

asio::awaitable<std::expected<std::optional<std::vector<Bytes>>, StreamError>>
RecvStream::read_chunks(std::size_t max_total) {
  auto handle = handle_;
  if (!handle) co_return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  if (max_total == 0) co_return std::optional<std::vector<Bytes>>(std::vector<Bytes>());
  co_return co_await handle->impl->stream_read_chunks(id_, max_total);
}

asio::awaitable<std::expected<Bytes, StreamError>> RecvStream::read_exact(std::size_t n) {
  auto handle = handle_;
  if (!handle) co_return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  // Each request asks only for the bytes still missing, so no more than n bytes are read. If the
  // stream ends first, the result is FinishedEarly and the bytes gathered so far are lost.
  std::vector<std::uint8_t> out;
  out.reserve(n);
  Bytes single;  // a read satisfied by one chunk is handed on without a copy
  while (out.size() + single.size() < n) {
    auto chunk = co_await handle->impl->stream_read_chunk(id_, n - out.size() - single.size());
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return std::unexpected(StreamError(StreamErrorKind::FinishedEarly));
    // If the first chunk is already exactly n bytes, it is returned without copying. For n = 10,
    // chunks of 4 and then 6 bytes are copied into out, which is then returned.
    if (single.empty() && out.empty() && (*chunk)->size() == n) {
      single = std::move(**chunk);
      break;
    }
    if (!single.empty()) {
      out.insert(out.end(), single.begin(), single.end());
      single = Bytes();
    }
    out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
  }
  if (!single.empty()) co_return single;
  co_return Bytes::from_vector(std::move(out));
}

asio::awaitable<std::expected<std::size_t, StreamError>> RecvStream::read(
    std::span<std::uint8_t> buf) {
  auto handle = handle_;
  if (!handle) co_return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  // Both an empty buffer and end of stream return 0, so a caller with a non-empty buffer can treat
  // 0 as finished.
  if (buf.empty()) co_return std::size_t{0};
  auto chunk = co_await handle->impl->stream_read_chunk(id_, buf.size());
  if (!chunk) co_return std::unexpected(chunk.error());
  if (!*chunk) co_return std::size_t{0};
  // The chunk was requested with buf.size() as its maximum, which is what the copy relies on to
  // fit.
  std::copy((*chunk)->begin(), (*chunk)->end(), buf.begin());
  co_return (*chunk)->size();
}

std::expected<void, StreamError> RecvStream::stop(std::uint64_t code) {
  if (!handle_) return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  return handle_->impl->stream_stop(id_, code);
}

// The awaiting Connection methods copy handle_ so the state lives across suspension. None of the
// Connection methods check handle_ for null.
asio::awaitable<std::expected<void, ConnectionError>> Connection::handshake() {
  auto handle = handle_;
  co_return co_await handle->impl->handshake();
}
asio::awaitable<std::expected<BidiStream, ConnectionError>> Connection::open_bi() {
  auto handle = handle_;
  // The handle is passed along so the new stream objects share ownership of the connection state.
  co_return co_await handle->impl->open_bi(handle);
}
asio::awaitable<std::expected<SendStream, ConnectionError>> Connection::open_uni() {
  auto handle = handle_;
  co_return co_await handle->impl->open_uni(handle);
}
asio::awaitable<std::expected<BidiStream, ConnectionError>> Connection::accept_bi() {
  auto handle = handle_;
  co_return co_await handle->impl->accept_bi(handle);
}
asio::awaitable<std::expected<RecvStream, ConnectionError>> Connection::accept_uni() {
  auto handle = handle_;
  co_return co_await handle->impl->accept_uni(handle);
}
std::expected<void, SendDatagramError> Connection::send_datagram(Bytes data) {
  return handle_->impl->send_datagram(std::move(data));
}
void Connection::stop_datagrams() { handle_->impl->stop_datagrams(); }
std::optional<std::size_t> Connection::max_datagram_size() const {
  return handle_->impl->max_datagram_size();
}
asio::awaitable<std::expected<Bytes, ConnectionError>> Connection::read_datagram() {
  auto handle = handle_;
  co_return co_await handle->impl->read_datagram();
}
void Connection::on_datagram(std::function<void(Bytes)> handler) {
  handle_->impl->set_datagram_handler(std::move(handler));
}
void Connection::close(std::uint64_t code, std::string_view reason) {
  // The reason view is copied into an owned string before it is handed to the state machine.
  handle_->impl->close(code, std::string(reason));
}
void Connection::close_when_acknowledged(std::uint64_t code, std::string_view reason,
                                         std::chrono::milliseconds stall) {
  handle_->impl->close_when_acknowledged(code, std::string(reason), stall);
}
asio::awaitable<ConnectionError> Connection::closed() {
  auto handle = handle_;
  co_return co_await handle->impl->closed();
}
std::optional<ConnectionError> Connection::close_reason() const {
  return handle_->impl->close_reason();
}
void Connection::set_max_concurrent_uni_streams(std::uint32_t limit) {
  handle_->impl->set_max_concurrent_uni_streams(limit);
}
ConnectionStats Connection::stats() const { return handle_->impl->stats(); }
asio::ip::udp::endpoint Connection::remote_address() const {
  return handle_->impl->remote_address();
}
asio::ip::udp::endpoint Connection::local_address() const { return handle_->impl->local_address(); }
std::string Connection::server_name() const { return handle_->impl->server_name(); }
std::string Connection::alpn() const { return handle_->impl->alpn(); }
std::uint64_t Connection::stable_id() const { return handle_->impl->stable_id(); }

}  // namespace ruvo_common::quic
