/*
 * Reads the UniHello that opens each incoming WebTransport uni stream and queues the stream with
 * its hello for IncomingUniStreams::next. The first next call creates the intake and spawns
 * read_hellos. That task reserves in the intake before accepting each stream, then spawns a
 * read_hello task per stream. Each of those tasks delivers exactly once, with the stream or with
 * nothing on failure. Destroying IncomingUniStreams stops the intake.
 */
#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <ruvo_common/h3/task.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/session/incoming_uni.hpp>
#include <ruvo_common/timeout.hpp>

namespace ruvo_common::session {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::expected<std::optional<Bytes>, room_stream::DecodeError>>
FramedUniStream::next(std::size_t max_buffered) {
  // Each pass first tries the bytes already held and reads more only when no whole value is there.
  for (;;) {
    auto item = reader_.next();
    if (!item || *item) co_return item;
    const std::size_t held = reader_.buffer().remaining();
    // A value not complete within max_buffered bytes fails the reader; the following next then
    // returns that stored failure.
    if (held >= max_buffered) {
      reader_.fail(io_error(IoErrorKind::InvalidData,
                            fmt::format("value larger than {} bytes", max_buffered)));
      co_return reader_.next();
    }
    // Reads no more than the room left: with max_buffered 1000 and 400 bytes held, at most 600.
    auto chunk = co_await stream_.read_chunk(std::min<std::size_t>(64 * 1024, max_buffered - held));
    if (chunk) {
      reader_.push(std::move(*chunk));
      continue;
    }
    if (const auto& e = stream_.error()) {
      reader_.fail(io_error(IoErrorKind::Other, e->text(), e->cause()));
      co_return reader_.next();
    }
    // Clean end of stream: finish returns an error if bytes of an unfinished value remain.
    co_return reader_.finish();
  }
}

[[nodiscard]] asio::awaitable<std::expected<IncomingUniStream, room_stream::DecodeError>>
read_uni_hello(h3::uni_streams::WebTransportUniStream stream,
               std::chrono::steady_clock::duration limit) {
  FramedUniStream framed(std::move(stream.stream));
  auto value = co_await with_timeout(framed.next(kMaxHelloBytes), limit);
  // An empty result from with_timeout means the limit passed before a hello arrived.
  if (!value) {
    co_return std::unexpected(
        room_stream::decode_io_error(io_error(IoErrorKind::Other, "deadline has elapsed")));
  }
  if (!*value) co_return std::unexpected(value->error());
  if (!**value) {
    co_return std::unexpected(room_stream::decode_io_error(
        io_error(IoErrorKind::UnexpectedEof, "unexpected end of file")));
  }
  auto hello = api::ruvo::room::UniHello::decode(***value);
  if (!hello) co_return std::unexpected(room_stream::decode_error(hello.error()));
  // framed goes along with the hello, so bytes already read past the hello stay with the stream.
  co_return IncomingUniStream{std::move(*hello), std::move(framed), stream.session_id};
}

namespace {

using Incoming = Intake<IncomingUniStream>;

// One stream's hello, in a task of its own so that a slow one holds back no other.
asio::awaitable<void> read_hello(std::shared_ptr<Incoming> intake,
                                 h3::uni_streams::WebTransportUniStream stream,
                                 std::chrono::steady_clock::duration limit) {
  std::optional<IncomingUniStream> item;
  try {
    auto incoming = co_await read_uni_hello(std::move(stream), limit);
    if (incoming) {
      item = std::move(*incoming);
    } else {
      log::warn(kLogTarget, "reading hello for new uni stream failed reason={}",
                incoming.error().text());
    }
  } catch (...) {
    // The reserved slot is filled even when an exception tears the task down, and the exception
    // then goes on.
    intake->deliver(std::nullopt);
    throw;
  }
  intake->deliver(std::move(item));
}

asio::awaitable<void> read_hellos(std::shared_ptr<h3::uni_streams::UniStreamAcceptor> acceptor,
                                  std::shared_ptr<Incoming> intake, quic::Connection connection) {
  const auto ex = co_await asio::this_coro::executor;
  const auto limit = acceptor->options().header_limit;
  // Each accepted stream follows a successful reserve, and its matching deliver comes from its
  // read_hello task; a false reserve ends accepting.
  while (co_await intake->reserve()) {
    auto got = co_await (acceptor->next() || intake->stopped_wait());
    // Index 1 is the intake's stop, winning the race with the next accept.
    if (got.index() == 1) break;
    auto& stream = std::get<0>(got);
    // The acceptor has no more streams, so the reserved slot gets an empty delivery.
    if (!stream) {
      intake->deliver(std::nullopt);
      break;
    }
    h3::spawn_connection_task(ex, "uni stream hello", connection,
                              read_hello(intake, std::move(*stream), limit));
  }
  intake->end();
}

}  // namespace

IncomingUniStreams::IncomingUniStreams(quic::Connection connection,
                                       h3::uni_streams::AcceptorOptions options)
    : connection_(connection),
      options_(options),
      acceptor_(std::make_shared<h3::uni_streams::UniStreamAcceptor>(connection, options)) {}

IncomingUniStreams::~IncomingUniStreams() {
  if (intake_) intake_->stop();
}

asio::awaitable<std::optional<IncomingUniStream>> IncomingUniStreams::next() {
  // Started on the first call, so no stream is accepted until one is asked for.
  if (!intake_) {
    const auto ex = co_await asio::this_coro::executor;
    intake_ = std::make_shared<Incoming>(ex, options_.max_pending);
    h3::spawn_connection_task(ex, "uni stream acceptor", connection_,
                              read_hellos(acceptor_, intake_, connection_));
  }
  // A copy: this frame must not depend on where the sequence object is.
  std::shared_ptr<Incoming> intake = intake_;
  co_return co_await intake->take();
}

}  // namespace ruvo_common::session
