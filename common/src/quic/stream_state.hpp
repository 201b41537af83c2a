// One stream of a connection, on the connection's thread: what each half has seen, the bytes
// queued either way, and the stream's place in the send schedule.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <span>

#include "quic/event.hpp"

namespace ruvo_common::quic::detail {

struct StreamState {
  StreamState(const asio::any_io_executor& ex, std::int64_t id, bool local, bool bidi,
              std::uint64_t* wakes = nullptr)
      : id(id), local(local), bidi(bidi), changed(ex, wakes) {}
  std::int64_t id;
  bool local;
  bool bidi;
  Event changed;

  // Receive side.
  std::deque<Bytes> rx;
  std::size_t rx_bytes = 0;
  bool rx_fin = false;                    // the end arrived
  std::optional<std::uint64_t> rx_reset;  // RESET_STREAM code
  bool rx_done = false;                   // end or reset delivered, or stopped by us
  bool rx_stopped = false;                // stopped by us
  bool rx_handle = false;                 // a RecvStream exists or waits in the accept queue

  // Send side. `tx` holds every byte not yet acknowledged; tx_front_offset is the stream
  // offset of tx.front().
  std::deque<Bytes> tx;
  std::uint64_t tx_front_offset = 0;
  std::size_t tx_next = 0;           // index in tx of the first chunk not wholly written
  std::uint64_t tx_next_offset = 0;  // its stream offset
  std::uint64_t tx_written = 0;      // offset handed to ngtcp2
  std::uint64_t tx_end = 0;          // offset after the last queued byte
  bool fin_requested = false;
  bool fin_sent = false;
  bool tx_reset = false;                   // reset by us
  bool tx_blocked = false;                 // stream flow control
  bool tx_dead = false;                    // ngtcp2 refuses further writes
  std::optional<std::uint64_t> stop_code;  // the peer stopped us
  bool tx_handle = false;

  bool closed = false;  // ngtcp2's stream_close fired
  std::optional<std::uint64_t> close_code;
  bool credit_returned = false;  // peer-opened uni stream: its slot was given back

  std::int32_t priority = 0;
  std::uint64_t seq = 0;
  bool scheduled = false;
  std::uint64_t losses_counted = 0;  // ngtcp2's lost-packet count of the stream, counted

  // The unsent bytes as pieces of the queued chunks, at most out.size() of them; their count.
  std::size_t unsent_vec(std::span<ngtcp2_vec> out);
  // Drops the chunks wholly acknowledged (every byte before stream offset `acked`).
  void release_acked(std::uint64_t acked);
  // Drops every queued chunk (ngtcp2 no longer refers to them).
  void drop_tx();

  bool has_send() const { return bidi || local; }
  bool has_recv() const { return bidi || !local; }
  std::uint64_t unsent() const { return tx_end - tx_written; }
  bool wants_write() const {
    return has_send() && !tx_reset && !tx_dead && !tx_blocked && !closed && !stop_code &&
           (tx_written < tx_end || (fin_requested && !fin_sent));
  }
};

}  // namespace ruvo_common::quic::detail
