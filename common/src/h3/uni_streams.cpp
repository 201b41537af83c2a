#include <asio/this_coro.hpp>
#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/settings.hpp>
#include <ruvo_common/h3/task.hpp>
#include <ruvo_common/h3/uni_streams.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/timeout.hpp>

namespace ruvo_common::h3::uni_streams {

namespace {

void close(quic::Connection& c, H3ErrorCode code, std::string_view reason) {
  c.close(number(code), reason);
}

}  // namespace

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
  if (!first || !*first || !(*first)->is<Settings>()) {
    close(connection, H3ErrorCode::H3_SETTINGS_ERROR, "first frame must be a valid settings frame");
    co_return;
  }
  const Settings& settings = (*first)->as<Settings>();
  log::debug(kLogTarget, "received {}", settings.debug());
  if (!settings.datagrams_enabled()) {
    log::error(kLogTarget, "rejected connection because of invalid settings: {}",
               "datagrams must be enabled");
    close(connection, H3ErrorCode::H3_MISSING_SETTINGS, "datagrams must be enabled");
    co_return;
  }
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
  if (chunk && *chunk && !(*chunk)->empty()) {
    log::error(kLogTarget, "received data on a stream, that was only kept open");
    (void)stream.stop(number(H3ErrorCode::H3_INTERNAL_ERROR));
  }
}

std::shared_ptr<OpenUniStreamTracker> OpenUniStreamTracker::for_connection(
    quic::Connection connection) {
  return std::make_shared<OpenUniStreamTracker>(
      [c = std::move(connection)](std::uint32_t limit) mutable {
        c.set_max_concurrent_uni_streams(limit);
      });
}

void OpenUniStreamTracker::on_new() {
  std::lock_guard lock(mutex_);
  open_ += 1;
  if (static_cast<std::uint32_t>(limit_ - open_) <= 10) {
    limit_ += 10;
    set_limit_(limit_);
  }
}

void OpenUniStreamTracker::on_release() {
  std::lock_guard lock(mutex_);
  open_ -= 1;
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
  if (tracker) tracker->on_new();
}

UniStream::UniStream(UniStream&& other) noexcept
    : chunks_(std::move(other.chunks_)), tracker_(std::exchange(other.tracker_, {})) {}

UniStream& UniStream::operator=(UniStream&& other) noexcept {
  if (this != &other) {
    release();
    chunks_ = std::move(other.chunks_);
    tracker_ = std::exchange(other.tracker_, {});
  }
  return *this;
}

UniStream::~UniStream() { release(); }

void UniStream::release() {
  if (auto t = std::exchange(tracker_, {}).lock()) t->on_release();
}

asio::awaitable<std::optional<Bytes>> UniStream::read_chunk(std::size_t max) {
  return chunks_.read_chunk(max);
}

asio::awaitable<std::expected<std::size_t, quic::StreamError>> UniStream::read(
    std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  auto chunk = co_await chunks_.read_chunk(buf.size());
  if (!chunk) {
    if (chunks_.error()) co_return std::unexpected(*chunks_.error());
    co_return std::size_t{0};
  }
  std::copy(chunk->begin(), chunk->end(), buf.begin());
  co_return chunk->size();
}

UniStreamAcceptor::UniStreamAcceptor(quic::Connection connection, AcceptorOptions options)
    : connection_(connection),
      tracker_(OpenUniStreamTracker::for_connection(connection)),
      options_(options) {}

asio::awaitable<void> UniStreamAcceptor::read_header(RecvChunks stream) {
  spawn_connection_task(
      co_await asio::this_coro::executor, "h3 server control stream", connection_,
      handle_control_stream(connection_, FrameReader<RecvChunks>(std::move(stream))));
}

asio::awaitable<std::optional<WebTransportUniStream>> UniStreamAcceptor::next() {
  using clock = std::chrono::steady_clock;
  for (;;) {
    auto accepted = co_await connection_.accept_uni();
    if (!accepted) co_return std::nullopt;
    RecvChunks chunks(std::move(*accepted));
    const auto deadline = clock::now() + options_.header_limit;
    auto type = co_await with_timeout(read_var_int(chunks), deadline - clock::now());
    if (!type || !*type) continue;  // released without a word
    const std::int64_t id = chunks.stream().id();
    switch (**type) {
      case number(StreamType::Control):
        if (control_stream_id_) {
          close(connection_, H3ErrorCode::H3_STREAM_CREATION_ERROR,
                "multiple control streams per connection");
          continue;
        }
        control_stream_id_ = id;
        co_await read_header(std::move(chunks));
        continue;
      case number(StreamType::Push):
        log::error(kLogTarget, "h3 push not implemented");
        (void)chunks.stream().stop(number(H3ErrorCode::H3_STREAM_CREATION_ERROR));
        continue;
      case number(StreamType::QpackEncoder):
      case number(StreamType::QpackDecoder):
        spawn_connection_task(co_await asio::this_coro::executor, "h3 qpack stream", connection_,
                              keep_open(std::move(chunks).into_stream()));
        continue;
      case number(StreamType::WebTransportUni): {
        auto session = co_await with_timeout(read_var_int(chunks), deadline - clock::now());
        if (!session || !*session) continue;
        co_return WebTransportUniStream{UniStream(std::move(chunks), tracker_),
                                        VarInt::from_checked(**session)};
      }
      default:
        log::error(kLogTarget, "failed reading stream type: {}",
                   stream_type_from(**type).error().text());
        (void)chunks.stream().stop(number(H3ErrorCode::H3_STREAM_CREATION_ERROR));
        continue;
    }
  }
}

}  // namespace ruvo_common::h3::uni_streams
