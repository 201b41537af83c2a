/*
 * Handles HTTP/3 unidirectional streams for one connection. The client opens its control stream
 * with start_settings_stream. UniStreamAcceptor accepts incoming streams in accept_streams and
 * gives each one its own task in read_stream_header, where sort_stream reads the stream type:
 * control streams go to handle_control_stream, QPACK streams are held open by keep_open, push and
 * unknown types are stopped, and WebTransport streams come back with their session id. Results
 * pass through a shared Intake, whose reserve is awaited before each accept and whose take feeds
 * next(). OpenUniStreamTracker counts WebTransport streams that are alive as UniStream objects and
 * moves the connection's stream limit in steps of 10 and 20.
 */
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/settings.hpp>
#include <ruvo_common/h3/task.hpp>
#include <ruvo_common/h3/uni_streams.hpp>
#include <ruvo_common/intake.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/timeout.hpp>

namespace ruvo_common::h3::uni_streams {

using namespace asio::experimental::awaitable_operators;

namespace {

void close(quic::Connection& c, H3ErrorCode code, std::string_view reason) {
  c.close(number(code), reason);
}

}  // namespace

// Writes the stream type and then one SETTINGS frame, which is everything the control stream ever
// sends.
std::vector<std::uint8_t> control_stream_preamble() {
  std::vector<std::uint8_t> out;
  to_varint(StreamType::Control).encode(out);
  // The client's settings are fixed and small: always in range.
  (void)Frame{Settings::client()}.encode(out);
  return out;
}

asio::awaitable<void> start_settings_stream(quic::Connection connection) {
  auto send = co_await connection.open_uni();
  if (!send) {
    close(connection, H3ErrorCode::H3_STREAM_CREATION_ERROR, "unable to create control stream");
    co_return;
  }
  auto written = co_await send->write_all(Bytes::from_vector(control_stream_preamble()));
  if (!written) {
    close(connection, H3ErrorCode::H3_GENERAL_PROTOCOL_ERROR,
          "unable to send settings over control");
    co_return;
  }
  // The control stream must outlive nothing but the connection.
  (void)co_await connection.closed();
}

asio::awaitable<void> handle_control_stream(quic::Connection connection,
                                            FrameReader<RecvChunks> reader) {
  auto first = co_await reader.read();
  // The first frame must be SETTINGS; an empty stream, a read error and any other frame all close
  // the connection with H3_SETTINGS_ERROR.
  if (!first || !*first || !(*first)->is<Settings>()) {
    close(connection, H3ErrorCode::H3_SETTINGS_ERROR, "first frame must be a valid settings frame");
    co_return;
  }
  const Settings& settings = (*first)->as<Settings>();
  log::debug(kLogTarget, "received {}", settings.debug());
  // A peer without datagram support is refused outright.
  if (!settings.datagrams_enabled()) {
    log::error(kLogTarget, "rejected connection because of invalid settings: {}",
               "datagrams must be enabled");
    close(connection, H3ErrorCode::H3_MISSING_SETTINGS, "datagrams must be enabled");
    co_return;
  }
  // After SETTINGS, only reserved frames are tolerated; the end of the stream, any error and any
  // other frame all close the connection.
  for (;;) {
    auto frame = co_await reader.read();
    if (!frame) {
      close(connection, H3ErrorCode::H3_CLOSED_CRITICAL_STREAM, "control stream closed");
      co_return;
    }
    if (!*frame) {
      const FrameError& e = frame->error();
      if (e.kind() == FrameErrorKind::UnknownFrame) {
        log::error(kLogTarget, "received unknown frame of type {:#04x} in control stream",
                   e.frame_type());
        close(connection, H3ErrorCode::H3_FRAME_UNEXPECTED,
              "received unknown frame in control stream");
      } else {
        log::error(kLogTarget, "unexpected error in control: {}", e.debug());
        close(connection, H3ErrorCode::H3_FRAME_ERROR, "unexpected error");
      }
      co_return;
    }
    if ((*frame)->is<Frame::Reserved>()) continue;
    log::error(kLogTarget, "received unexpected {} in control stream", (*frame)->debug());
    close(connection, H3ErrorCode::H3_FRAME_UNEXPECTED,
          "received forbidden frame in control stream");
    co_return;
  }
}

asio::awaitable<void> keep_open(quic::RecvStream stream) {
  auto chunk = co_await stream.read_chunk(4096);
  // The stream should carry nothing, so the first non-empty chunk stops it; an end or an error
  // simply ends the task.
  if (chunk && *chunk && !(*chunk)->empty()) {
    log::error(kLogTarget, "received data on a stream, that was only kept open");
    (void)stream.stop(number(H3ErrorCode::H3_INTERNAL_ERROR));
  }
}

std::shared_ptr<OpenUniStreamTracker> OpenUniStreamTracker::for_connection(
    quic::Connection connection) {
  // The callback owns a connection handle, which it uses to change how many unidirectional streams
  // the peer may open.
  return std::make_shared<OpenUniStreamTracker>(
      [c = std::move(connection)](std::uint32_t limit) mutable {
        c.set_max_concurrent_uni_streams(limit);
      });
}

void OpenUniStreamTracker::on_new() {
  std::lock_guard lock(mutex_);
  open_ += 1;
  // When 10 or fewer slots are left, the limit rises by 10; for example, a limit of 100 with open
  // reaching 90 becomes 110.
  if (static_cast<std::uint32_t>(limit_ - open_) <= 10) {
    limit_ += 10;
    set_limit_(limit_);
  }
}

void OpenUniStreamTracker::on_release() {
  std::lock_guard lock(mutex_);
  open_ -= 1;
  // When 30 or more slots are free, the limit falls by 20; for example, a limit of 110 with open
  // falling to 80 becomes 90, which leaves 10 free.
  if (static_cast<std::uint32_t>(limit_ - open_) >= 30) {
    limit_ -= 20;
    set_limit_(limit_);
  }
}

std::uint32_t OpenUniStreamTracker::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::uint32_t OpenUniStreamTracker::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

UniStream::UniStream(RecvChunks stream, const std::shared_ptr<OpenUniStreamTracker>& tracker)
    : chunks_(std::move(stream)), tracker_(tracker) {
  // The stream counts as open from construction, and release undoes that count once.
  if (tracker) tracker->on_new();
}

UniStream::UniStream(UniStream&& other) noexcept
    : chunks_(std::move(other.chunks_)), tracker_(std::exchange(other.tracker_, {})) {}

UniStream& UniStream::operator=(UniStream&& other) noexcept {
  if (this != &other) {
    // Releases this stream's own count before taking over the other's.
    release();
    chunks_ = std::move(other.chunks_);
    tracker_ = std::exchange(other.tracker_, {});
  }
  return *this;
}

UniStream::~UniStream() { release(); }

void UniStream::release() {
  // exchange makes a second release do nothing, and if the tracker is already destroyed the lock
  // fails and nothing is counted.
  if (auto t = std::exchange(tracker_, {}).lock()) t->on_release();
}

asio::awaitable<std::optional<Bytes>> UniStream::read_chunk(std::size_t max) {
  return chunks_.read_chunk(max);
}

asio::awaitable<std::expected<std::size_t, quic::StreamError>> UniStream::read(
    std::span<std::uint8_t> buf) {
  // Returns 0 for an empty buffer without reading, and also at the end of the stream.
  if (buf.empty()) co_return std::size_t{0};
  auto chunk = co_await chunks_.read_chunk(buf.size());
  if (!chunk) {
    // A missing chunk is an error only when chunks_ has recorded one; otherwise it marks the end
    // of the stream and is reported as 0.
    if (chunks_.error()) co_return std::unexpected(*chunks_.error());
    co_return std::size_t{0};
  }
  // read_chunk was given buf.size() as its maximum, so the chunk fits in buf.
  std::copy(chunk->begin(), chunk->end(), buf.begin());
  co_return chunk->size();
}

namespace detail {

struct AcceptorState {
  AcceptorState(quic::Connection c, std::shared_ptr<OpenUniStreamTracker> t, AcceptorOptions o)
      : connection(std::move(c)), tracker(std::move(t)), options(o) {}

  quic::Connection connection;
  std::shared_ptr<OpenUniStreamTracker> tracker;
  AcceptorOptions options;
  // Set by the first control stream; a second control stream closes the connection.
  std::optional<std::int64_t> control_stream_id;
  // One flag per QPACK stream kind, set on the first stream of that kind.
  bool qpack_encoder_seen = false;
  bool qpack_decoder_seen = false;
  // Created with the executor of the first next().
  std::shared_ptr<Intake<WebTransportUniStream>> intake;
};

}  // namespace detail

namespace {

using detail::AcceptorState;

// Reads the stream's type and acts on it; a WebTransport stream comes back with its session id.
asio::awaitable<std::optional<WebTransportUniStream>> sort_stream(
    std::shared_ptr<AcceptorState> state, quic::RecvStream stream) {
  using clock = std::chrono::steady_clock;
  RecvChunks chunks(std::move(stream));
  // One deadline covers both varints of the header, so a slow read of the type shortens the time
  // left for the session id.
  const auto deadline = clock::now() + state->options.header_limit;
  auto type = co_await with_timeout(read_var_int(chunks), deadline - clock::now());
  // On a timeout, the end of the stream or a read error, the stream is dropped and the caller
  // delivers an empty result.
  if (!type || !*type) co_return std::nullopt;  // released without a word
  const auto ex = co_await asio::this_coro::executor;
  quic::Connection& connection = state->connection;
  switch (**type) {
    case number(StreamType::Control):
      if (state->control_stream_id) {
        close(connection, H3ErrorCode::H3_STREAM_CREATION_ERROR,
              "multiple control streams per connection");
        co_return std::nullopt;
      }
      // The id is recorded before the handler runs, so any control stream that arrives later is
      // refused.
      state->control_stream_id = chunks.stream().id();
      spawn_connection_task(
          ex, "h3 server control stream", connection,
          handle_control_stream(connection, FrameReader<RecvChunks>(std::move(chunks))));
      co_return std::nullopt;
    case number(StreamType::Push):
      log::error(kLogTarget, "h3 push not implemented");
      (void)chunks.stream().stop(number(H3ErrorCode::H3_STREAM_CREATION_ERROR));
      co_return std::nullopt;
    case number(StreamType::QpackEncoder):
    case number(StreamType::QpackDecoder): {
      // One of each kind per connection (RFC 9204 4.2); held open, a second one would be
      // another stream held for good.
      const bool encoder = **type == number(StreamType::QpackEncoder);
      bool& seen = encoder ? state->qpack_encoder_seen : state->qpack_decoder_seen;
      if (seen) {
        close(connection, H3ErrorCode::H3_STREAM_CREATION_ERROR,
              encoder ? "multiple qpack encoder streams per connection"
                      : "multiple qpack decoder streams per connection");
        co_return std::nullopt;
      }
      seen = true;
      spawn_connection_task(ex, "h3 qpack stream", connection,
                            keep_open(std::move(chunks).into_stream()));
      co_return std::nullopt;
    }
    case number(StreamType::WebTransportUni): {
      auto session = co_await with_timeout(read_var_int(chunks), deadline - clock::now());
      if (!session || !*session) co_return std::nullopt;
      // From here on, the stream counts against the tracker until its UniStream is released.
      co_return WebTransportUniStream{UniStream(std::move(chunks), state->tracker),
                                      VarInt::from_checked(**session)};
    }
    default:
      // Any other type is logged with the text of stream_type_from's error, and the stream is
      // stopped with H3_STREAM_CREATION_ERROR.
      log::error(kLogTarget, "failed reading stream type: {}",
                 stream_type_from(**type).error().text());
      (void)chunks.stream().stop(number(H3ErrorCode::H3_STREAM_CREATION_ERROR));
      co_return std::nullopt;
  }
}

// One accepted stream, in a task of its own so that a slow one holds back no other.
asio::awaitable<void> read_stream_header(std::shared_ptr<AcceptorState> state,
                                         quic::RecvStream stream) {
  std::optional<WebTransportUniStream> item;
  try {
    // Each accepted stream ends in exactly one deliver, even when sort_stream throws.
    item = co_await sort_stream(state, std::move(stream));
  } catch (...) {
    // The empty delivery comes first; the exception then goes on to the task's handler, which
    // closes the connection.
    state->intake->deliver(std::nullopt);
    throw;
  }
  state->intake->deliver(std::move(item));
}

asio::awaitable<void> accept_streams(std::shared_ptr<AcceptorState> state) {
  const auto ex = co_await asio::this_coro::executor;
  Intake<WebTransportUniStream>& intake = *state->intake;
  // The loop ends when reserve yields false; racing the accept against stopped_wait lets a stop
  // end an accept that is still pending.
  while (co_await intake.reserve()) {
    auto accepted = co_await (state->connection.accept_uni() || intake.stopped_wait());
    if (accepted.index() == 1) break;
    auto& stream = std::get<0>(accepted);
    if (!stream) {
      // A failed accept delivers one empty result and ends accepting.
      intake.deliver(std::nullopt);
      break;
    }
    spawn_connection_task(ex, "h3 uni stream header", state->connection,
                          read_stream_header(state, std::move(*stream)));
  }
  // end runs on every exit from the loop that does not throw.
  intake.end();
}

}  // namespace

UniStreamAcceptor::UniStreamAcceptor(quic::Connection connection, AcceptorOptions options)
    : tracker_(OpenUniStreamTracker::for_connection(connection)),
      options_(options),
      state_(std::make_shared<AcceptorState>(std::move(connection), tracker_, options)) {}

UniStreamAcceptor::~UniStreamAcceptor() {
  // Stopping the intake lets accept_streams leave a pending accept through stopped_wait; the tasks
  // keep the shared state alive.
  if (state_ && state_->intake) state_->intake->stop();
}

asio::awaitable<std::optional<WebTransportUniStream>> UniStreamAcceptor::next() {
  // The state, not `this`: the tasks and this frame must not depend on where the acceptor is.
  std::shared_ptr<AcceptorState> state = state_;
  // The intake and the accepting task start on the first call, using that call's executor, and
  // later calls reuse them.
  if (!state->intake) {
    const auto ex = co_await asio::this_coro::executor;
    // max_pending is passed as the capacity of the Intake.
    state->intake = std::make_shared<Intake<WebTransportUniStream>>(ex, options_.max_pending);
    spawn_connection_task(ex, "h3 uni stream acceptor", state->connection, accept_streams(state));
  }
  // The intake is held by shared_ptr for the whole await.
  std::shared_ptr<Intake<WebTransportUniStream>> intake = state->intake;
  co_return co_await intake->take();
}

}  // namespace ruvo_common::h3::uni_streams
