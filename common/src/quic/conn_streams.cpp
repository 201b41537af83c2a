// The streams of a connection: opening and accepting them, the application's reads and
// writes, the send schedule, and the stream events of ngtcp2.
#include <algorithm>

#include "quic/conn_impl.hpp"

namespace ruvo_common::quic::detail {

namespace {

using Send = StreamState::Send;
using Recv = StreamState::Recv;

// Bit 0x2 of a QUIC stream id is clear for bidirectional streams: ids 0, 1, 4, 5 are bidirectional
// and 2, 3, 6, 7 are unidirectional.
bool is_bidi(std::int64_t id) { return (id & 0x2) == 0; }
// Bit 0x1 is clear for client-opened streams, so a stream is local when that matches our role: id
// 1 on a client is the server's and not local, while on a server it is local.
bool is_local(std::int64_t id, bool client) { return ((id & 0x1) == 0) == client; }

}  // namespace

// Null for an id not in the map; callers treat that as a stream that is gone (ClosedStream).
std::shared_ptr<StreamState> ConnectionImpl::find(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Our own stream ids that are not in the map give null, since only open_bi and open_uni create
// local streams; an unknown peer id is created and queued for acceptance.
std::shared_ptr<StreamState> ConnectionImpl::get_or_create(std::int64_t id) {
  if (auto st = find(id)) return st;
  bool client = role_ == Role::Client;
  bool local = is_local(id, client);
  if (local) return nullptr;  // our own streams are created when opened
  // A peer-opened stream we have not seen: it waits in the accept queue.
  auto st = std::make_shared<StreamState>(ex_, id, false, is_bidi(id), &wakes_);
  // The handle flags are set before any user handle exists, so maybe_erase keeps the stream while
  // it waits in the accept queue; only a bidirectional stream has a sending half to hold.
  st->rx_handle = true;
  st->tx_handle = st->bidi;
  streams_.emplace(id, st);
  if (st->bidi) {
    incoming_bi_.push_back(id);
  } else {
    incoming_uni_.push_back(id);
    // Counted against the uni credit; recv_ended gives the slot back when the receiving half ends.
    uni_credit_.on_new();
  }
  // Wakes accept_bi and accept_uni, which then look at their queues.
  accept_ev_.notify();
  return st;
}

// A stream is dropped only when no handle holds either half, and then only once it is over or the
// connection has terminated; the schedule key must be rebuilt exactly as (-priority, seq, id) for
// the erase to hit.
void ConnectionImpl::maybe_erase(const std::shared_ptr<StreamState>& st) {
  if (st->tx_handle || st->rx_handle) return;
  if (st->over() || state_ == State::Terminated) {
    if (st->scheduled) sched_.erase({-st->priority, st->seq, st->id});
    streams_.erase(st->id);
  }
}

// Retries while ngtcp2 reports STREAM_ID_BLOCKED, waiting for credit_ev_, which
// on_extend_max_local_streams notifies; `self` keeps the connection alive across each suspension,
// and ended() is checked again on every wake.
asio::awaitable<std::expected<BidiStream, ConnectionError>> ConnectionImpl::open_bi(
    std::shared_ptr<ConnectionHandle> h) {
  auto self = shared_from_this();
  for (;;) {
    if (ended()) co_return std::unexpected(current_error());
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto st = std::make_shared<StreamState>(ex_, id, true, true, &wakes_);
      st->tx_handle = st->rx_handle = true;
      streams_.emplace(id, st);
      // Both halves share the one connection handle `h`, and the stream holds both handle flags.
      co_return BidiStream{SendStream(h, id), RecvStream(h, id)};
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return std::unexpected(error_from_liberr(rv));
    }
    co_await credit_ev_.wait();
  }
}

// As open_bi, but only the sending half exists and is held.
asio::awaitable<std::expected<SendStream, ConnectionError>> ConnectionImpl::open_uni(
    std::shared_ptr<ConnectionHandle> h) {
  auto self = shared_from_this();
  for (;;) {
    if (ended()) co_return std::unexpected(current_error());
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto st = std::make_shared<StreamState>(ex_, id, true, false, &wakes_);
      st->tx_handle = true;
      streams_.emplace(id, st);
      co_return SendStream(h, id);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return std::unexpected(error_from_liberr(rv));
    }
    co_await credit_ev_.wait();
  }
}

// Streams come out in the order the peer opened them; each is already in streams_, created by
// get_or_create.
asio::awaitable<std::expected<BidiStream, ConnectionError>> ConnectionImpl::accept_bi(
    std::shared_ptr<ConnectionHandle> h) {
  auto self = shared_from_this();
  for (;;) {
    if (ended()) co_return std::unexpected(current_error());
    if (!incoming_bi_.empty()) {
      auto id = incoming_bi_.front();
      incoming_bi_.pop_front();
      co_return BidiStream{SendStream(h, id), RecvStream(h, id)};
    }
    co_await accept_ev_.wait();
  }
}

// The same queue discipline as accept_bi, for the peer's unidirectional streams.
asio::awaitable<std::expected<RecvStream, ConnectionError>> ConnectionImpl::accept_uni(
    std::shared_ptr<ConnectionHandle> h) {
  auto self = shared_from_this();
  for (;;) {
    if (ended()) co_return std::unexpected(current_error());
    if (!incoming_uni_.empty()) {
      auto id = incoming_uni_.front();
      incoming_uni_.pop_front();
      co_return RecvStream(h, id);
    }
    co_await accept_ev_.wait();
  }
}

// ---- the sending half ----

std::optional<StreamError> ConnectionImpl::write_refusal(const StreamState* st) const {
  // The order matters: a stop by the peer reports its code even after the connection has ended,
  // and the connection's error comes before the generic ClosedStream.
  if (!st) return StreamError(StreamErrorKind::ClosedStream);
  if (st->send == Send::Stopped) return StreamError(StreamErrorKind::Stopped, st->stop_code);
  if (ended()) return StreamError::connection_lost(current_error());
  // ngtcp2 keeps the peer's code to itself until the stream closes.
  if (st->send == Send::Refused) return StreamError(StreamErrorKind::Stopped);
  if (st->send != Send::Open || st->closed) return StreamError(StreamErrorKind::ClosedStream);
  return std::nullopt;
}

asio::awaitable<std::expected<void, StreamError>> ConnectionImpl::stream_write(std::int64_t id,
                                                                               Bytes data) {
  auto self = shared_from_this();
  for (;;) {
    auto st = find(id);
    if (auto refused = write_refusal(st.get())) co_return std::unexpected(std::move(*refused));
    // Admission only asks whether unsent bytes are below stream_send_buffer, so one write may
    // exceed it: with a 64 KiB buffer and 60 KiB unsent, a 1 MiB write is queued whole. An empty
    // write queues nothing and only reports whether the stream is still writable.
    if (st->unsent() < config_.stream_send_buffer || data.empty()) {
      if (!data.empty()) {
        st->queue(std::move(data));
        update_sched(*st);
        schedule_write();
      }
      co_return std::expected<void, StreamError>{};
    }
    // Woken by advance_written when bytes left the buffer, or by stream events, then checks
    // everything again.
    co_await st->changed.wait();
  }
}

asio::awaitable<std::expected<void, StreamError>> ConnectionImpl::stream_write_pieces(
    std::int64_t id, std::vector<Bytes> pieces) {
  auto self = shared_from_this();
  // Computed once, before the loop, because the pieces are moved out only on the iteration that
  // admits them.
  const bool empty =
      std::all_of(pieces.begin(), pieces.end(), [](const Bytes& b) { return b.empty(); });
  for (;;) {
    auto st = find(id);
    if (auto refused = write_refusal(st.get())) co_return std::unexpected(std::move(*refused));
    if (st->unsent() < config_.stream_send_buffer || empty) {
      for (Bytes& piece : pieces) {
        if (!piece.empty()) st->queue(std::move(piece));
      }
      // One place in the schedule and one write for the whole batch.
      if (!empty) {
        update_sched(*st);
        schedule_write();
      }
      co_return std::expected<void, StreamError>{};
    }
    co_await st->changed.wait();
  }
}

// Unlike write_refusal, a stopped or refused stream reports ClosedStream here, and that check
// comes before the connection-lost one.
std::expected<void, StreamError> ConnectionImpl::stream_finish(std::int64_t id) {
  auto st = find(id);
  if (!st || st->send != Send::Open || st->closed) {
    return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  }
  if (ended()) return std::unexpected(StreamError::connection_lost(current_error()));
  st->finish();
  update_sched(*st);
  schedule_write();
  return {};
}

// Nothing is left to abort once the stream was reset, closed or fully acknowledged, so those
// report ClosedStream.
std::expected<void, StreamError> ConnectionImpl::stream_reset(std::int64_t id, std::uint64_t code) {
  auto st = find(id);
  if (!st || st->send == Send::Reset || st->closed || st->all_acked()) {
    return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  }
  if (ended()) return std::unexpected(StreamError::connection_lost(current_error()));
  st->reset();
  ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  update_sched(*st);
  // Wakes blocked writers and stream_stopped, which then see Send::Reset.
  st->changed.notify();
  schedule_write();
  return {};
}

// Resolves to the peer's stop code, to an empty optional once everything was acknowledged, to
// ClosedStream after our own reset, or to connection_lost; a stream that closed before the
// connection did still reports its own outcome.
asio::awaitable<std::expected<std::optional<std::uint64_t>, StreamError>>
ConnectionImpl::stream_stopped(std::int64_t id) {
  auto self = shared_from_this();
  auto st = find(id);
  if (!st) co_return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  for (;;) {
    if (st->send == Send::Stopped) co_return std::optional<std::uint64_t>(st->stop_code);
    if (st->send == Send::Reset) {
      co_return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
    }
    if (st->closed) co_return std::optional<std::uint64_t>();  // all acknowledged
    if (state_ == State::Terminated || state_ == State::Draining || state_ == State::Closing) {
      co_return std::unexpected(StreamError::connection_lost(current_error()));
    }
    co_await st->changed.wait();
  }
}

void ConnectionImpl::release_send(std::int64_t id) {
  auto st = find(id);
  if (!st) return;
  // Finishing is skipped once a close is underway or requested, so that no stream frame goes out
  // ahead of the close.
  if (state_ < State::Closing && !pending_close_ && st->send == Send::Open && !st->closed) {
    // A released handle finishes what it sent; a stream that fails to finish has no one
    // left to tell.
    (void)stream_finish(id);
  }
  st->tx_handle = false;
  maybe_erase(st);
}

// The old entry must be erased under the old priority, because the key contains it; update_sched
// then reinserts it with a fresh seq, at the back of its new level.
void ConnectionImpl::stream_set_priority(std::int64_t id, std::int32_t priority) {
  auto st = find(id);
  if (!st || st->priority == priority) return;
  bool was = st->scheduled;
  if (was) {
    sched_.erase({-st->priority, st->seq, st->id});
    st->scheduled = false;
  }
  st->priority = priority;
  update_sched(*st);
}

std::int32_t ConnectionImpl::stream_priority(std::int64_t id) const {
  auto st = find(id);
  return st ? st->priority : 0;
}

// The set orders by (-priority, seq, id): priority 5 (key -5) comes before priority 0 (key 0), and
// among equals the one scheduled earliest comes first. seq is renewed only on insertion.
void ConnectionImpl::update_sched(StreamState& st) {
  bool want = st.wants_write();
  if (want == st.scheduled) return;
  if (want) {
    st.seq = ++sched_seq_;
    sched_.emplace(-st.priority, st.seq, st.id);
  } else {
    sched_.erase({-st.priority, st.seq, st.id});
  }
  st.scheduled = want;
}

// Entries whose stream was erased or unscheduled are dropped lazily here, until a live one is at
// the front.
StreamState* ConnectionImpl::sched_front() {
  while (!sched_.empty()) {
    auto id = std::get<2>(*sched_.begin());
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second->scheduled) return it->second.get();
    sched_.erase(sched_.begin());
  }
  return nullptr;
}

// With A and B both at priority 1, A at the front is erased after its packet and reinserted by
// update_sched with a new seq behind B; a stream alone at its level keeps its node.
void ConnectionImpl::advance_written(StreamState& st, std::size_t used, bool fin) {
  st.wrote(used, fin);
  // Round-robin among equal priorities: go to the back of the level, unless the stream is
  // alone on it (the common case; requeueing costs a set node per packet).
  if (st.scheduled) {
    auto it = sched_.find({-st.priority, st.seq, st.id});
    auto same_level = [&](auto i) { return std::get<0>(*i) == -st.priority; };
    bool alone = it != sched_.end() && (it == sched_.begin() || !same_level(std::prev(it))) &&
                 (std::next(it) == sched_.end() || !same_level(std::next(it)));
    if (!alone) {
      sched_.erase({-st.priority, st.seq, st.id});
      st.scheduled = false;
    }
  }
  update_sched(st);
  // Only when bytes were taken from the buffer, since that is what stream_write's waiters wait
  // for.
  if (used > 0) st.changed.notify();
}

// ngtcp2's count is cumulative, so only the growth is added: 3 counted before and 5 now adds 2. A
// closed stream is skipped, which is why on_stream_close counts before on_closed.
void ConnectionImpl::count_stream_losses(StreamState& st) {
  if (!st.has_send() || st.closed) return;
  const std::uint64_t lost = ngtcp2_conn_get_stream_loss_count(conn_, st.id);
  if (lost > st.losses_counted) counts_.lost_packets += lost - st.losses_counted;
  st.losses_counted = lost;
}

// ---- the receiving half ----

std::optional<std::expected<bool, StreamError>> ConnectionImpl::read_ready(StreamState& st) {
  // A reset takes precedence over buffered bytes: they are discarded rather than delivered.
  if (st.recv == Recv::Stopped) return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  if (st.recv == Recv::ResetReceived || st.recv == Recv::ResetRead) {
    // Discarded, but the connection's credit comes back.
    consume(st, st.discard_received());
    // recv_ended runs only when read_reset reports that the receiving half has just ended, so the
    // uni slot goes back once.
    if (st.read_reset()) recv_ended(st);
    return std::unexpected(StreamError(StreamErrorKind::Reset, st.reset_code));
  }
  // Buffered bytes are delivered before the end, so a FIN is reported only once rx has drained.
  if (!st.rx.empty()) return true;
  if (st.recv == Recv::Fin || st.recv == Recv::DataRead) {
    if (st.read_end()) recv_ended(st);
    return false;
  }
  if (ended()) return std::unexpected(StreamError::connection_lost(current_error()));
  // The connection is live but nothing is buffered: the caller waits on st->changed.
  return std::nullopt;
}

void ConnectionImpl::taken(StreamState& st, std::size_t n) {
  consume(st, n);
  // When these were the last bytes before the FIN, the end is taken now instead of on the next
  // read.
  if (st.rx.empty() && st.recv == Recv::Fin && st.read_end()) recv_ended(st);
}

asio::awaitable<std::expected<std::optional<Bytes>, StreamError>> ConnectionImpl::stream_read_chunk(
    std::int64_t id, std::size_t max_len) {
  auto self = shared_from_this();
  auto st = find(id);
  if (!st) co_return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  for (;;) {
    auto ready = read_ready(*st);
    if (!ready) {
      co_await st->changed.wait();
      continue;
    }
    if (!*ready) co_return std::unexpected(std::move(ready->error()));
    // An empty optional signals the end of the stream.
    if (!**ready) co_return std::optional<Bytes>();
    Bytes out = st->take(max_len);
    taken(*st, out.size());
    co_return std::optional<Bytes>(std::move(out));
  }
}

asio::awaitable<std::expected<std::optional<std::vector<Bytes>>, StreamError>>
ConnectionImpl::stream_read_chunks(std::int64_t id, std::size_t max_total) {
  auto self = shared_from_this();
  auto st = find(id);
  if (!st) co_return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  for (;;) {
    auto ready = read_ready(*st);
    if (!ready) {
      co_await st->changed.wait();
      continue;
    }
    if (!*ready) co_return std::unexpected(std::move(ready->error()));
    if (!**ready) co_return std::optional<std::vector<Bytes>>();
    // The drop in rx_bytes is what take_all removed: 10 000 before and 2 000 after returns credit
    // for 8 000.
    const std::size_t before = st->rx_bytes;
    std::vector<Bytes> out = st->take_all(max_total);
    // The credit of the whole batch goes back at once.
    taken(*st, before - st->rx_bytes);
    co_return std::optional<std::vector<Bytes>>(std::move(out));
  }
}

std::expected<void, StreamError> ConnectionImpl::stream_stop(std::int64_t id, std::uint64_t code) {
  auto st = find(id);
  // DataRead means everything was already read, so there is nothing left to stop.
  if (!st || st->recv == Recv::Stopped || st->recv == Recv::DataRead) {
    return std::unexpected(StreamError(StreamErrorKind::ClosedStream));
  }
  const bool ends = st->stop();
  // Once a close is requested (also while it waits for confirmation) no stream frame goes out:
  // a STOP_SENDING overtaking the close would make the peer close first with its own code.
  if (state_ < State::Closing && !pending_close_) {
    ngtcp2_conn_shutdown_stream_read(conn_, id, code);
    // Unread buffered bytes are about to be discarded, so their connection-level credit goes back
    // first.
    if (st->rx_bytes) ngtcp2_conn_extend_max_offset(conn_, st->rx_bytes);
    schedule_write();
  }
  st->discard_received();
  if (ends) recv_ended(*st);
  st->changed.notify();
  return {};
}

void ConnectionImpl::release_recv(std::int64_t id) {
  auto st = find(id);
  if (!st) return;
  // Stops with code 0 when the receiving half has not ended.
  if (!st->recv_done()) (void)stream_stop(id, 0);  // as above: no reader is left to tell
  st->rx_handle = false;
  maybe_erase(st);
}

void ConnectionImpl::consume(StreamState& st, std::size_t n) {
  // Does nothing for zero bytes or once the ngtcp2 connection has been released.
  if (n == 0 || !conn_) return;
  // Credit goes back as the application consumes data: that is the backpressure.
  if (!st.closed) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_write();
}

void ConnectionImpl::recv_ended(StreamState& st) {
  // ngtcp2 0.12.1 never closes a peer-opened uni stream: its end is our own event.
  if (!st.remote_uni() || state_ >= State::Closing) return;
  uni_credit_.on_end(conn_);
  schedule_write();
}

// ---- ngtcp2 events ----

int ConnectionImpl::on_stream_open(std::int64_t id) {
  get_or_create(id);
  return 0;
}

int ConnectionImpl::on_recv_stream_data(std::uint32_t flags, std::int64_t id,
                                        const std::uint8_t* data, std::size_t len) {
  auto st = get_or_create(id);
  // Null means one of our own ids that is no longer known; data after a stop or the read end is
  // dropped too, but its connection credit is returned, or the connection window would shrink for
  // good.
  if (!st || st->recv_done()) {
    // Discarded: give the connection-level credit back at once.
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  st->received(std::span(data, len), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  st->changed.notify();
  return 0;
}

int ConnectionImpl::on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto st = find(id);
  if (!st) return 0;
  st->release_acked(offset + len);
  // A close waiting for the streams waits on while they make progress.
  if (settled_close_) settled_close_->deadline = now_ns() + settled_close_->stall;
  return 0;
}

int ConnectionImpl::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
  auto st = find(id);
  bool client = role_ == Role::Client;
  // A peer bidirectional slot is returned even when the stream's state was already erased; uni
  // slots go back through recv_ended instead.
  if (!is_local(id, client) && is_bidi(id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  if (!st) return 0;
  count_stream_losses(*st);  // its count goes with the stream
  const bool with_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
  st->on_closed(with_code ? std::optional<std::uint64_t>(code) : std::nullopt);
  update_sched(*st);
  st->changed.notify();
  maybe_erase(st);
  return 0;
}

int ConnectionImpl::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto st = find(id);
  if (!st) return 0;
  st->reset_received(code);
  st->changed.notify();
  return 0;
}

int ConnectionImpl::on_extend_max_local_streams() {
  credit_ev_.notify();
  return 0;
}

int ConnectionImpl::on_extend_max_stream_data(std::int64_t id) {
  auto st = find(id);
  if (!st) return 0;
  // The peer raised this stream's flow-control limit, so it may rejoin the send schedule.
  st->tx_blocked = false;
  update_sched(*st);
  return 0;
}

}  // namespace ruvo_common::quic::detail
