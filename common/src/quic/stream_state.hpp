// One stream of a connection, on the connection's thread: the state of each half as the
// application sees it (RFC 9000, section 3), the bytes queued either way, and the stream's
// place in the send schedule. The transitions change the state only; the connection makes
// the ngtcp2 calls that go with them.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <span>
#include <vector>

#include "quic/event.hpp"

namespace ruvo_common::quic::detail {

struct StreamState {
  // The sending half.
  enum class Send : std::uint8_t {
    Open,       // takes data ("Ready", "Send")
    Finishing,  // the end is requested and waits behind bytes not yet written
    FinSent,    // every byte and the end are handed to ngtcp2 ("Data Sent", "Data Recvd")
    Reset,      // reset by us ("Reset Sent")
    Refused,    // ngtcp2 refuses further data: it answered the peer's STOP_SENDING itself
    Stopped,    // the peer stopped it with stop_code, learnt as the stream closed
  };
  // The receiving half. ngtcp2 delivers bytes in order, so the end arriving means every
  // byte did: "Size Known" and "Data Recvd" are one state here.
  enum class Recv : std::uint8_t {
    Receiving,      // "Recv"
    Fin,            // the end arrived; bytes may wait to be read ("Data Recvd")
    ResetReceived,  // the peer reset it with reset_code ("Reset Recvd")
    DataRead,       // the reader took the end ("Data Read")
    ResetRead,      // the reader was told of the reset ("Reset Read")
    Stopped,        // we asked the peer to stop (STOP_SENDING)
  };

  StreamState(const asio::any_io_executor& ex, std::int64_t id, bool local, bool bidi,
              std::uint64_t* wakes = nullptr)
      : id(id), local(local), bidi(bidi), changed(ex, wakes) {}
  const std::int64_t id;
  const bool local;
  const bool bidi;
  Event changed;

  Send send = Send::Open;
  Recv recv = Recv::Receiving;
  std::uint64_t stop_code = 0;   // Send::Stopped
  std::uint64_t reset_code = 0;  // Recv::ResetReceived, Recv::ResetRead
  bool tx_blocked = false;       // stream flow control; until ngtcp2 extends it
  bool closed = false;           // ngtcp2 closed the stream and no longer knows it
  bool tx_handle = false;        // a SendStream exists or waits in the accept queue
  bool rx_handle = false;        // a RecvStream exists or waits in the accept queue

  // Received bytes not yet read.
  std::deque<Bytes> rx;
  std::size_t rx_bytes = 0;

  // Every byte not yet acknowledged; tx_front_offset is the stream offset of tx.front().
  std::deque<Bytes> tx;
  std::uint64_t tx_front_offset = 0;
  std::size_t tx_next = 0;           // index in tx of the first chunk not wholly written
  std::uint64_t tx_next_offset = 0;  // its stream offset
  std::uint64_t tx_written = 0;      // offset handed to ngtcp2
  std::uint64_t tx_end = 0;          // offset after the last queued byte

  std::int32_t priority = 0;
  std::uint64_t seq = 0;
  bool scheduled = false;
  std::uint64_t losses_counted = 0;  // ngtcp2's lost-packet count of the stream, counted

  bool has_send() const { return bidi || local; }
  bool has_recv() const { return bidi || !local; }
  bool remote_uni() const { return !local && !bidi; }
  std::uint64_t unsent() const { return tx_end - tx_written; }
  bool wants_write() const {
    if (!has_send() || tx_blocked || closed) return false;
    return send == Send::Finishing || (send == Send::Open && unsent() > 0);
  }
  // Every byte sent is acknowledged, the end handed to ngtcp2: nothing left to reset.
  bool all_acked() const { return send == Send::FinSent && tx.empty(); }
  // The reader has seen the last of the receiving half.
  bool recv_done() const {
    return recv == Recv::DataRead || recv == Recv::ResetRead || recv == Recv::Stopped;
  }
  // Nothing more can happen on the stream: its entry may go once no handle refers to it.
  bool over() const { return closed || (remote_uni() && recv_done()); }

  // Sending half.
  void queue(Bytes data);
  void finish() { send = Send::Finishing; }
  void reset() { send = Send::Reset; }
  void refuse() { send = Send::Refused; }
  // ngtcp2 took `used` more bytes, and the end with them when `fin` was offered.
  void wrote(std::size_t used, bool fin);
  // The unsent bytes as pieces of the queued chunks, at most out.size() of them; their count.
  std::size_t unsent_vec(std::span<ngtcp2_vec> out);
  // Drops the chunks wholly acknowledged (every byte before stream offset `acked`).
  void release_acked(std::uint64_t acked);

  // Receiving half. The reads and the stop return true when they end the half, which
  // happens once.
  void received(std::span<const std::uint8_t> data, bool fin);
  void reset_received(std::uint64_t code);
  // Hands the reader up to `max_len` bytes of the front chunk.
  Bytes take(std::size_t max_len);
  // Hands the reader the front chunks, `max_total` bytes of them at most (the last one cut
  // to fit); none when `max_total` is 0.
  std::vector<Bytes> take_all(std::size_t max_total);
  bool read_end();
  bool read_reset();
  bool stop();
  // Drops the bytes not yet read; their count.
  std::size_t discard_received();

  // ngtcp2 closed the stream, with the code of a reset or a stop when one was exchanged.
  void on_closed(std::optional<std::uint64_t> code);
};

}  // namespace ruvo_common::quic::detail
