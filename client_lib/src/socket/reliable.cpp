#include <algorithm>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_client_lib/socket/reliable.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <ruvo_common/socket_stream/codec.hpp>
#include <ruvo_common/task.hpp>

#include "writer_queue.hpp"

namespace ruvo_client_lib::socket {

namespace room_api = ruvo_common::api::ruvo::room;
using ruvo_common::Bytes;

namespace {

// Bytes gathered before a write to the stream; a longer message goes out in slices this size
// (slices of the message itself, without copying).
constexpr std::size_t kWriteChunk = 64 * 1024;

// The writer task of one reliable socket. Pool thread only.
class Writer {
 public:
  // On the pool thread.
  Writer(const asio::any_io_executor& executor, room_api::HelloSocket hello,
         std::weak_ptr<room::WriterCell> cell, std::shared_ptr<std::atomic<std::size_t>> queued,
         std::shared_ptr<detail::WriterQueue> queue)
      : hello_(hello),
        cell_(cell.lock()),
        queued_(std::move(queued)),
        queue_(std::move(queue)),
        wakeup_(std::make_shared<ruvo_common::Wakeup>(executor)) {
    queue_->set_wakeup(wakeup_);
  }

  asio::awaitable<void> run() {
    (void)co_await write_all_messages();
    // The end, after success or a failure alike: the stream (if any) is finished, and the
    // writer waits until what it wrote has been acknowledged (or the stream or the connection
    // has failed), so that the end of the pool knows when the socket's messages have arrived.
    // Nothing more is taken.
    if (stream_) {
      ruvo_common::quic::SendStream stream = std::move(*stream_);
      stream_.reset();
      if (stream.finish()) (void)co_await stream.stopped();
    }
    release(in_buffer_ + queue_->close_receiver());
    in_buffer_ = 0;
  }

 private:
  void release(std::size_t bytes) { queued_->fetch_sub(bytes, std::memory_order_relaxed); }

  // False on any failure (it is not reported: later sends see the socket closed).
  asio::awaitable<bool> write_all_messages() {
    // Wait for the session to join; the messages sent meanwhile stay queued.
    if (!cell_) co_return false;  // the session ended before the writer started
    std::weak_ptr<detail::WriterQueue> weak = queue_;
    cell_->on_filled([weak] {
      if (auto q = weak.lock()) q->wake();
    });
    std::shared_ptr<connection_pool::SessionWriter> session;
    for (;;) {
      session = cell_->get();
      if (session) break;
      // Closed before the join with nothing sent: no stream. Messages sent before the close
      // still wait for the join, as they would have after it.
      if (queue_->closed_and_empty()) co_return true;
      co_await wakeup_->wait();
    }

    auto opened = co_await session->uni_streams().get();
    if (!opened) co_return false;
    stream_.emplace(std::move(*opened));
    stream_->set_priority(hello_.priority);
    session.reset();  // the stream keeps its connection

    ruvo_common::msgpack::Writer hello_writer(buffer_);
    room_api::UniHello{hello_}.write_msgpack(hello_writer);

    for (;;) {
      if (auto message = queue_->try_pop()) {
        if (!co_await write_message(std::move(*message))) co_return false;
        continue;
      }
      // Nothing queued: what is gathered goes out before waiting.
      if (!co_await flush()) co_return false;
      if (queue_->closed_for_senders()) {
        // A message may have come just before the closing.
        if (auto message = queue_->try_pop()) {
          if (!co_await write_message(std::move(*message))) co_return false;
          continue;
        }
        co_return true;
      }
      co_await wakeup_->wait();
    }
  }

  // [length][bytes]: small messages are gathered, large ones are written in slices.
  asio::awaitable<bool> write_message(Bytes message) {
    encoder_.encode(ruvo_common::socket_stream::SocketStream::make_length(message.size()), buffer_);
    if (buffer_.size() + message.size() <= kWriteChunk) {
      buffer_.insert(buffer_.end(), message.begin(), message.end());
      in_buffer_ += message.size();
      if (buffer_.size() >= kWriteChunk / 2) co_return co_await flush();
      co_return true;
    }
    if (!co_await flush()) {
      release(message.size());
      co_return false;
    }
    std::size_t offset = 0;
    while (offset < message.size()) {
      const std::size_t n = std::min(kWriteChunk, message.size() - offset);
      auto written = co_await stream_->write_all(message.slice(offset, offset + n));
      if (!written) {
        release(message.size() - offset);
        co_return false;
      }
      release(n);
      offset += n;
    }
    co_return true;
  }

  asio::awaitable<bool> flush() {
    if (buffer_.empty()) co_return true;
    auto written = co_await stream_->write_all(Bytes::from_vector(std::move(buffer_)));
    buffer_ = {};
    if (!written) co_return false;
    release(in_buffer_);
    in_buffer_ = 0;
    co_return true;
  }

  const room_api::HelloSocket hello_;
  const std::shared_ptr<room::WriterCell> cell_;  // null once the session had ended
  const std::shared_ptr<std::atomic<std::size_t>> queued_;
  const std::shared_ptr<detail::WriterQueue> queue_;
  const std::shared_ptr<ruvo_common::Wakeup> wakeup_;
  std::optional<ruvo_common::quic::SendStream> stream_;
  ruvo_common::socket_stream::SocketStreamEncoder encoder_;
  std::vector<std::uint8_t> buffer_;
  std::size_t in_buffer_ = 0;  // message bytes in buffer_, still counted in queued_
};

}  // namespace

std::shared_ptr<ReliableSocket> ReliableSocket::create(const std::shared_ptr<room::Room>& room,
                                                       room_api::HelloSocket hello) {
  auto pool = room->pool().lock();
  if (!pool) return nullptr;
  return std::shared_ptr<ReliableSocket>(
      new ReliableSocket(room, room->session_writer(), hello, pool->runtime()));
}

ReliableSocket::ReliableSocket(std::weak_ptr<room::Room> room,
                               std::shared_ptr<room::WriterCell> writer,
                               room_api::HelloSocket hello,
                               std::weak_ptr<ruvo_client_lib::detail::Runtime> runtime)
    : Socket(SocketType::Reliable, std::move(room), std::move(writer), hello),
      runtime_(std::move(runtime)),
      queued_(std::make_shared<std::atomic<std::size_t>>(0)) {}

ReliableSocket::~ReliableSocket() { close(); }

std::size_t ReliableSocket::unsent_bytes() const {
  return queued_->load(std::memory_order_relaxed);
}

std::expected<void, SocketError> ReliableSocket::send(std::span<const std::uint8_t> message) {
  // Checked before the copy: a message refused costs nothing.
  if (message.size() > kMaxMessageBytes) {
    return std::unexpected(SocketError::message_too_long(kMaxMessageBytes));
  }
  return send(Bytes::copy_from(message));
}

std::expected<void, SocketError> ReliableSocket::send(Bytes message) {
  const std::size_t size = message.size();
  if (size > kMaxMessageBytes) {
    return std::unexpected(SocketError::message_too_long(kMaxMessageBytes));
  }
  if (!current_room()) return std::unexpected(SocketError::closed());
  queued_->fetch_add(size, std::memory_order_relaxed);
  const auto refuse = [&] {
    queued_->fetch_sub(size, std::memory_order_relaxed);
    return std::unexpected(SocketError::closed());
  };

  std::lock_guard lock(writer_mutex_);
  if (state_ == WriterState::Closed) return refuse();
  if (state_ == WriterState::NotStarted) {
    auto runtime = runtime_.lock();
    if (!runtime) return refuse();
    queue_ = std::make_shared<detail::WriterQueue>(runtime_);
    state_ = WriterState::Started;
    // The room's end lets the writer finish before the room leaves.
    if (auto cell = writer_.lock()) cell->add_socket_writer(queue_);
    // The writer is made and spawned on the pool thread, so that what it holds of the pool's
    // context (its wakeup's timer) also ends there.
    ruvo_client_lib::detail::post_if_alive(
        runtime_, [executor = runtime->executor, hello = hello(), cell = writer_, queued = queued_,
                   queue = queue_] {
          auto writer = std::make_shared<Writer>(executor, hello, cell, queued, queue);
          ruvo_common::task::spawn(executor, "reliable socket writer",
                                   [writer]() -> asio::awaitable<void> { co_await writer->run(); });
        });
  }
  if (!queue_->push(std::move(message))) return refuse();
  return {};
}

void ReliableSocket::close() {
  std::shared_ptr<detail::WriterQueue> queue;
  {
    std::lock_guard lock(writer_mutex_);
    state_ = WriterState::Closed;
    queue = std::move(queue_);
  }
  if (queue) queue->close_senders();
}

}  // namespace ruvo_client_lib::socket
