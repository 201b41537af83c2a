/*
 * Implements Event's wait: one receive from the channel, after which an error or a cancellation of
 * the awaiting coroutine, even one following a delivered wake-up, becomes operation_aborted.
 */
#include "quic/event.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ruvo_common::quic::detail {

asio::awaitable<void> Event::wait() {
  std::error_code ec;
  co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  auto cs = co_await asio::this_coro::cancellation_state;
  if (ec || cs.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

}  // namespace ruvo_common::quic::detail
