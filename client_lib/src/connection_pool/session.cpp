#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <functional>
#include <ruvo_client_lib/connection_pool/session.hpp>
#include <ruvo_client_lib/detail/fair_start.hpp>
#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/request.hpp>
#include <ruvo_common/h3/task.hpp>
#include <utility>

namespace ruvo_client_lib::connection_pool {

namespace quic = ruvo_common::quic;
using ruvo_common::Bytes;
using ruvo_common::VarInt;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint64_t kWebTransportUniStreamType = 0x54;
// What the transport buffers of unread datagrams by default.
constexpr std::size_t kMaxQueuedDatagramBytes = quic::TransportConfig{}.datagram_receive_buffer;
// How long the connection of a session that is over waits for an acknowledgement of what was
// written on it before it closes all the same (a peer that takes nothing more).
constexpr std::chrono::milliseconds kSettleStall{10'000};

}  // namespace

asio::awaitable<std::optional<quic::SendStream>> UniStreamPool::get() const {
  quic::Connection connection = connection_;
  auto stream = co_await connection.open_uni();
  if (!stream) co_return std::nullopt;
  std::vector<std::uint8_t> header;
  VarInt::from_checked(kWebTransportUniStreamType).encode(header);
  session_id_.encode(header);
  Bytes header_bytes = Bytes::from_vector(std::move(header));
  auto written = co_await stream->write_all(std::move(header_bytes));
  if (!written) co_return std::nullopt;
  // The transport keeps written data until it is acknowledged, and the connection closes
  // only once it has been (or it stalled; see SessionReader), so the stream needs no watcher
  // of its own.
  co_return std::move(*stream);
}

SessionWriter::SessionWriter(ids::ConnectionId connection_id, ruvo_common::uri::Uri server,
                             quic::Connection connection, VarInt session_id,
                             quic::SendStream room_stream, asio::any_io_executor executor)
    : connection_id_(connection_id),
      server_(std::move(server)),
      connection_(connection),
      uni_streams_(connection, session_id),
      session_id_(session_id),
      mutex_(std::move(executor)),
      room_stream_(std::move(room_stream)) {}

asio::awaitable<std::expected<void, ruvo_common::room_stream::EncodeError>> SessionWriter::send_rpc(
    ruvo_common::api::ruvo::room::Call call) {
  auto guard = co_await mutex_.lock();
  std::vector<std::uint8_t> buffer;
  auto encoded = ruvo_common::room_stream::MsgPackEncoder{}.encode(call, buffer);
  if (!encoded) co_return std::unexpected(encoded.error());
  Bytes bytes = Bytes::from_vector(std::move(buffer));
  auto written = co_await room_stream_.write_all(std::move(bytes));
  if (!written) {
    co_return std::unexpected(ruvo_common::room_stream::encode_io_error(ruvo_common::io_error(
        ruvo_common::IoErrorKind::Other, written.error().text(), written.error().cause())));
  }
  co_return std::expected<void, ruvo_common::room_stream::EncodeError>{};
}

// ---- reader ----

struct SessionReader::State {
  enum Source { kRoomStream = 0, kDatagrams = 1, kUniStreams = 2 };

  explicit State(const asio::any_io_executor& ex)
      : item_ready(ex),
        slot_free{ruvo_common::Wakeup(ex), ruvo_common::Wakeup(ex), ruvo_common::Wakeup(ex)},
        stop_timer(ex, std::chrono::steady_clock::time_point::max()) {}

  ruvo_common::Wakeup item_ready;
  // The owner's own wakeup, when it waits on more than this reader (the worker's one wait).
  std::shared_ptr<ruvo_common::Wakeup> also_ready;
  // The room stream and the uni streams hand over one item at a time; the datagrams arrive
  // through the connection's handler, without a task, and queue here in arrival order.
  std::array<std::optional<WebTransportEvent>, 3> slots;
  std::deque<Bytes> datagrams;
  std::size_t datagram_bytes = 0;
  // Datagrams dropped from the full queue: told to the sink, or kept until there is one.
  std::function<void(std::uint64_t)> dropped_sink;
  std::uint64_t dropped_untold = 0;
  std::array<bool, 3> source_ended{false, false, false};
  std::array<ruvo_common::Wakeup, 3> slot_free;
  asio::steady_timer stop_timer;
  bool stopped = false;
  bool ended = false;
  // Why the room stream's bytes could not be read as values, when that ended it.
  std::optional<ruvo_common::room_stream::DecodeError> room_stream_failure;

  void wake() {
    item_ready.notify();
    if (also_ready) also_ready->notify();
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    stop_timer.cancel();
    for (auto& w : slot_free) w.notify();
    datagrams.clear();
    datagram_bytes = 0;
    also_ready.reset();
    dropped_sink = nullptr;
  }

  // The connection's thread (the pool's), right after the packets that carried it were read.
  void push_datagram(Bytes datagram) {
    if (stopped) return;
    datagram_bytes += datagram.size();
    datagrams.push_back(std::move(datagram));
    // As bounded as the connection's own buffer was: the oldest go first.
    std::uint64_t dropped = 0;
    while (datagram_bytes > kMaxQueuedDatagramBytes && datagrams.size() > 1) {
      datagram_bytes -= datagrams.front().size();
      datagrams.pop_front();
      ++dropped;
    }
    if (dropped != 0) {
      if (dropped_sink) {
        dropped_sink(dropped);
      } else {
        dropped_untold += dropped;
      }
    }
    wake();
  }

  std::optional<Bytes> pop_datagram() {
    if (datagrams.empty()) return std::nullopt;
    Bytes d = std::move(datagrams.front());
    datagrams.pop_front();
    datagram_bytes -= d.size();
    return d;
  }

  asio::awaitable<void> stop_wait() {
    std::error_code ec;
    if (!stopped) co_await stop_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Hands one item over and waits until it is taken; false once the reader stopped.
  asio::awaitable<bool> put(Source source, WebTransportEvent event) {
    if (stopped) co_return false;
    slots[source] = std::move(event);
    wake();
    while (slots[source] && !stopped) co_await slot_free[source].wait();
    co_return !stopped;
  }

  void end_source(Source source) {
    source_ended[source] = true;
    wake();
  }
};

namespace {

using State = SessionReader::State;

asio::awaitable<void> pump_room_stream(std::shared_ptr<State> state, quic::RecvStream stream,
                                       ruvo_common::room_stream::FramedValueReader reader) {
  reader.skip_oversized_values();
  for (;;) {
    auto item = reader.next_item();
    if (!item) {
      state->room_stream_failure = item.error();
      break;
    }
    if (*item) {
      auto* frame = std::get_if<Bytes>(&**item);
      WebTransportEvent event =
          frame ? WebTransportEvent{WebTransportEvent::Rpc{std::move(*frame)}}
                : WebTransportEvent{WebTransportEvent::OversizedRpc{
                      std::move(std::get<ruvo_common::room_stream::OversizedValue>(**item).head)}};
      if (!co_await state->put(State::kRoomStream, std::move(event))) co_return;
      continue;
    }
    if (state->stopped) co_return;
    // Never more than the reader may hold of the value it waits for.
    auto chunk =
        co_await (stream.read_chunk(std::min<std::size_t>(64 * 1024, reader.room_left())) ||
                  state->stop_wait());
    if (chunk.index() == 1) co_return;
    auto& got = std::get<0>(chunk);
    if (!got) {
      reader.fail(ruvo_common::io_error(ruvo_common::IoErrorKind::Other, got.error().text()));
      break;
    }
    if (!*got) {
      // The stream ended: a last complete value may still be there.
      auto last = reader.finish();
      if (last && *last) {
        WebTransportEvent event{WebTransportEvent::Rpc{**last}};
        (void)co_await state->put(State::kRoomStream, std::move(event));
      }
      break;
    }
    reader.push(std::move(**got));
  }
  state->end_source(State::kRoomStream);
}

// Datagrams come through the connection's handler (no task, no wait per datagram); this only
// ends the source once the connection has ended, after the datagrams it delivered.
asio::awaitable<void> watch_datagrams(std::shared_ptr<State> state, quic::Connection connection) {
  std::weak_ptr<State> weak = state;
  connection.on_datagram([weak](Bytes d) {
    if (auto s = weak.lock()) s->push_datagram(std::move(d));
  });
  auto ended = co_await (connection.closed() || state->stop_wait());
  if (ended.index() == 1) co_return;
  state->end_source(State::kDatagrams);
}

asio::awaitable<void> pump_uni_streams(std::shared_ptr<State> state, quic::Connection connection,
                                       VarInt session_id) {
  ruvo_common::session::IncomingUniStreams streams(std::move(connection));
  while (!state->stopped) {
    auto got = co_await (streams.next() || state->stop_wait());
    if (got.index() == 1) co_return;
    auto& stream = std::get<0>(got);
    // A stream of another session ends the reader; it is released with it.
    if (!stream || stream->session_id != session_id) break;
    WebTransportEvent event{WebTransportEvent::UniStream{std::move(*stream)}};
    if (!co_await state->put(State::kUniStreams, std::move(event))) co_return;
  }
  state->end_source(State::kUniStreams);
}

}  // namespace

SessionReader::SessionReader(asio::any_io_executor executor, quic::Connection connection,
                             VarInt session_id, quic::RecvStream room_stream,
                             ruvo_common::room_stream::FramedValueReader pending,
                             std::shared_ptr<const std::atomic<bool>> pool_closing)
    : state_(std::make_shared<State>(executor)),
      connection_(connection),
      pool_closing_(std::move(pool_closing)) {
  // A reader that fails ends its connection (and with it the session).
  ruvo_common::h3::spawn_connection_task(
      executor, "room stream reader", connection,
      pump_room_stream(state_, std::move(room_stream), std::move(pending)));
  ruvo_common::h3::spawn_connection_task(executor, "session datagram reader", connection,
                                         watch_datagrams(state_, connection));
  ruvo_common::h3::spawn_connection_task(executor, "session uni stream acceptor", connection,
                                         pump_uni_streams(state_, connection, session_id));
}

SessionReader::~SessionReader() {
  if (!state_) return;  // moved from
  state_->stop();
  if (pool_ending()) return;
  connection_.close_when_acknowledged(
      ruvo_common::h3::number(ruvo_common::h3::H3ErrorCode::H3_NO_ERROR),
      ruvo_common::h3::request::kSessionClosed, kSettleStall);
}

std::variant<WebTransportEvent, SessionReader::Pending, SessionReader::Ended>
SessionReader::try_next() {
  State& s = *state_;
  if (s.ended) return Ended{};
  // A uniform start among the three sources, then the fixed cyclic order.
  const std::size_t start = detail::fair_start(3);
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t i = (start + k) % 3;
    if (i == State::kDatagrams) {
      if (auto d = s.pop_datagram()) {
        return WebTransportEvent{WebTransportEvent::Datagram{std::move(*d)}};
      }
    } else if (s.slots[i]) {
      WebTransportEvent event = std::move(*s.slots[i]);
      s.slots[i].reset();
      s.slot_free[i].notify();
      return event;
    }
    if (s.source_ended[i]) {
      s.ended = true;
      s.stop();
      return Ended{};
    }
  }
  return Pending{};
}

asio::awaitable<void> SessionReader::wait() { return state_->item_ready.wait(); }

void SessionReader::also_notify(std::shared_ptr<ruvo_common::Wakeup> wakeup) {
  if (state_->stopped) return;
  state_->also_ready = std::move(wakeup);
  // What is already there counts as news for the new waiter.
  state_->also_ready->notify();
}

void SessionReader::count_dropped(std::function<void(std::uint64_t)> sink) {
  if (state_->stopped) return;
  state_->dropped_sink = std::move(sink);
  if (const std::uint64_t untold = std::exchange(state_->dropped_untold, 0)) {
    state_->dropped_sink(untold);
  }
}

const std::optional<ruvo_common::room_stream::DecodeError>& SessionReader::room_stream_failure()
    const {
  return state_->room_stream_failure;
}

asio::awaitable<std::optional<WebTransportEvent>> SessionReader::next() {
  for (;;) {
    auto item = try_next();
    if (auto* event = std::get_if<WebTransportEvent>(&item)) co_return std::move(*event);
    if (std::holds_alternative<Ended>(item)) co_return std::nullopt;
    co_await wait();
  }
}

}  // namespace ruvo_client_lib::connection_pool
