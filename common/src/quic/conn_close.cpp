// How a connection ends: the close with a code (ours, the application's or an ngtcp2 error's),
// the closing and draining periods, and the end of the engine.
#include <fmt/format.h>

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "quic/conn_impl.hpp"

namespace ruvo_common::quic::detail {

void ConnectionImpl::fail_internal() {
  // A task of the connection itself died, so it cannot go on: tell the peer, then end.
  ConnectionError error(ConnectionErrorKind::TransportError, NGTCP2_INTERNAL_ERROR,
                        "internal error");
  if (conn_ && state_ < State::Closing) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_INTERNAL_ERROR, nullptr, 0);
    start_closing(cc, error);
  }
  terminate(std::move(error));
}

void ConnectionImpl::close_with_liberr(int rv) {
  switch (rv) {
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return terminate(ConnectionError::timed_out());
    case NGTCP2_ERR_DROP_CONN:  // ngtcp2 asks for a silent end
      return terminate(error_from_liberr(rv));
    default:
      break;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    std::string reason = tls_failure_.empty() ? fmt::format("TLS alert {}", alert) : tls_failure_;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &cc, alert, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    return start_closing(cc, ConnectionError(ConnectionErrorKind::TransportError, 0x100u + alert,
                                             std::move(reason)));
  }
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  start_closing(cc, error_from_liberr(rv));
}

void ConnectionImpl::defer_fault() {
  asio::post(ex_, [self = shared_from_this()] { self->fail_internal(); });
}

void ConnectionImpl::set_error(ConnectionError error) {
  if (error_) return;
  error_ = error;
  std::lock_guard lock(shared_mutex_);
  shared_error_ = std::move(error);
}

ConnectionError ConnectionImpl::current_error() const {
  return error_ ? *error_ : ConnectionError::locally_closed();
}

void ConnectionImpl::notify_all() {
  state_ev_.notify();
  credit_ev_.notify();
  accept_ev_.notify();
  dgram_ev_.notify();
  for (auto& [id, st] : streams_) st->changed.notify();
}

void ConnectionImpl::start_closing(const ngtcp2_connection_close_error& ccerr,
                                   ConnectionError error) {
  if (state_ >= State::Closing) return;
  set_error(std::move(error));
  tx_batch_.clear();  // packets of a write the close interrupted: the close supersedes them
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Only a closing connection needs this buffer: it is not kept per connection, where every
  // handshake would pay for its pages.
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCloseBufSize);
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.get(), kCloseBufSize,
                                              &ccerr, now_ns());
  if (n <= 0) return terminate(std::nullopt);
  closing_packet_.assign(buf.get(), buf.get() + n);
  send_packet(closing_packet_.data(), closing_packet_.size());
  state_ = State::Closing;
  ended_flag_ = true;
  stop_datagrams_now();
  close_deadline_ = now_ns() + 3 * ngtcp2_conn_get_pto(conn_);
  notify_all();
  publish();
  arm_timer();
}

void ConnectionImpl::enter_draining(ConnectionError error) {
  if (state_ >= State::Closing) return;
  set_error(std::move(error));
  state_ = State::Draining;
  ended_flag_ = true;
  stop_datagrams_now();
  close_deadline_ = now_ns() + 3 * ngtcp2_conn_get_pto(conn_);
  notify_all();
  publish();
  arm_timer();
}

void ConnectionImpl::terminate(std::optional<ConnectionError> error) {
  if (state_ == State::Terminated) return;
  if (error) set_error(std::move(*error));
  if (!error_) set_error(ConnectionError::locally_closed());
  state_ = State::Terminated;
  ended_flag_ = true;
  stop_datagrams_now();
  publish();
  max_dgram_.store(0);
  notify_all();
  timer_.cancel();
  if (role_ == Role::Client) {
    std::error_code ec;
    socket_->close(ec);
  }
  if (auto h = hooks_.lock()) h->terminated(*this);
  // Nothing calls ngtcp2 or GnuTLS once terminated, yet handles may keep the object for long
  // (a server keeps its closed sessions' records): their tens of KiB go back now, so the next
  // connection reuses warm memory instead of growing the heap. Posted: a caller up the stack
  // may have just returned from ngtcp2.
  asio::post(ex_, [self = shared_from_this()] { self->release_engine(); });
}

void ConnectionImpl::release_engine() {
  if (conn_) ngtcp2_conn_del(std::exchange(conn_, nullptr));
  if (tls_) gnutls_deinit(std::exchange(tls_, nullptr));
}

void ConnectionImpl::do_app_close(std::uint64_t code, const std::string& reason) {
  pending_close_.reset();
  pending_close_deadline_ = UINT64_MAX;
  if (state_ >= State::Closing || !conn_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  start_closing(cc, ConnectionError(ConnectionErrorKind::LocallyClosed, code, reason));
}

void ConnectionImpl::close(std::uint64_t code, std::string reason) {
  asio::dispatch(ex_, [self = shared_from_this(), code, reason = std::move(reason)] {
    if (self->state_ >= State::Closing || self->pending_close_) return;
    if (self->role_ == Role::Client && self->handshake_done_ && !self->confirmed_) {
      // A close sent before confirmation travels in Handshake packets, where an application
      // close loses its code and reason: wait for confirmation (bounded).
      self->pending_close_ = {code, reason};
      self->pending_close_deadline_ = now_ns() + 3 * ngtcp2_conn_get_pto(self->conn_);
      self->set_error(ConnectionError(ConnectionErrorKind::LocallyClosed, code, reason));
      self->ended_flag_ = true;
      self->notify_all();
      self->arm_timer();
      return;
    }
    self->do_app_close(code, reason);
  });
}

void ConnectionImpl::close_when_acknowledged(std::uint64_t code, std::string reason,
                                             std::chrono::nanoseconds stall) {
  // Posted, not run in place: what the caller releases right after (a stream handle, which
  // finishes its stream) is queued by the time the streams are first looked at.
  asio::post(ex_, [self = shared_from_this(), code, reason = std::move(reason), stall] {
    if (self->state_ >= State::Closing || self->pending_close_ || self->settled_close_) return;
    const auto wait = static_cast<std::uint64_t>(std::max(stall.count(), std::int64_t{0}));
    self->settled_close_ = SettledClose{code, reason, wait, now_ns() + wait};
    self->close_if_settled(now_ns());
    if (self->settled_close_) self->arm_timer();
  });
}

bool ConnectionImpl::streams_settled() const {
  for (const auto& [id, st] : streams_) {
    if (!st->has_send() || st->closed) continue;
    switch (st->send) {
      case StreamState::Send::Reset:
      case StreamState::Send::Refused:
      case StreamState::Send::Stopped:
        continue;
      case StreamState::Send::Finishing:
        return false;  // its end has not gone out yet
      case StreamState::Send::Open:
      case StreamState::Send::FinSent:
        if (!st->tx.empty()) return false;  // bytes not sent or not acknowledged
        continue;
    }
  }
  return true;
}

void ConnectionImpl::close_if_settled(std::uint64_t now) {
  if (!settled_close_ || state_ >= State::Closing || pending_close_) return;
  if (now < settled_close_->deadline && !streams_settled()) return;
  auto due = std::move(*settled_close_);
  settled_close_.reset();
  close(due.code, std::move(due.reason));
}

std::uint64_t ConnectionImpl::close_wait_deadline() const {
  return std::min(pending_close_deadline_,
                  settled_close_ ? settled_close_->deadline : std::uint64_t{UINT64_MAX});
}

void ConnectionImpl::stop_datagrams_now() {
  // Whatever waits will never go out: counted as unsent, the current round's too.
  outbox_.close();
  outbox_.put_back(tx_dgrams_);
}

void ConnectionImpl::stop_datagrams() { outbox_.close(); }

void ConnectionImpl::on_last_handle_gone() {
  asio::post(ex_, [self = shared_from_this()] {
    if (self->state_ < State::Closing && !self->pending_close_) self->close(0, {});
  });
}

std::optional<ConnectionError> ConnectionImpl::close_reason() const {
  std::lock_guard lock(shared_mutex_);
  return shared_error_;
}

}  // namespace ruvo_common::quic::detail
