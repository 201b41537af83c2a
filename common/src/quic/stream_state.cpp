#include "quic/stream_state.hpp"

#include <algorithm>

namespace ruvo_common::quic::detail {

void StreamState::queue(Bytes data) {
  tx_end += data.size();
  tx.push_back(std::move(data));
}

void StreamState::wrote(std::size_t used, bool fin) {
  const bool all = used == unsent();
  tx_written += used;
  if (fin && all) send = Send::FinSent;
}

std::size_t StreamState::unsent_vec(std::span<ngtcp2_vec> out) {
  // From the first chunk not wholly written; the chunks before it (written, awaiting their
  // acknowledgement) may be many when the writer hands over small pieces.
  while (tx_next < tx.size() && tx_next_offset + tx[tx_next].size() <= tx_written) {
    tx_next_offset += tx[tx_next].size();
    ++tx_next;
  }
  std::size_t n = 0;
  std::uint64_t off = tx_next_offset;
  for (std::size_t i = tx_next; i < tx.size() && n < out.size(); ++i) {
    const Bytes& chunk = tx[i];
    const std::size_t skip = tx_written > off ? static_cast<std::size_t>(tx_written - off) : 0;
    out[n++] = {const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
    off += chunk.size();
  }
  return n;
}

void StreamState::release_acked(std::uint64_t acked) {
  while (!tx.empty() && tx_front_offset + tx.front().size() <= acked) {
    tx_front_offset += tx.front().size();
    tx.pop_front();
    // The index keeps pointing at the same chunk, or at the new front if it was the one.
    if (tx_next > 0) {
      --tx_next;
    } else {
      tx_next_offset = tx_front_offset;
    }
  }
}

void StreamState::received(std::span<const std::uint8_t> data, bool fin) {
  if (!data.empty()) {
    rx.push_back(Bytes::copy_from(data));
    rx_bytes += data.size();
  }
  if (fin && recv == Recv::Receiving) recv = Recv::Fin;
}

void StreamState::reset_received(std::uint64_t code) {
  // A reset after the end was read still reaches the reader; after a stop nobody reads.
  switch (recv) {
    case Recv::Receiving:
    case Recv::Fin:
      recv = Recv::ResetReceived;
      break;
    case Recv::DataRead:
      recv = Recv::ResetRead;
      break;
    default:
      return;
  }
  reset_code = code;
}

Bytes StreamState::take(std::size_t max_len) {
  Bytes& front = rx.front();
  Bytes out;
  if (front.size() <= max_len) {
    out = std::move(front);
    rx.pop_front();
  } else {
    out = front.slice(0, max_len);
    front = front.slice_from(max_len);
  }
  rx_bytes -= out.size();
  return out;
}

std::vector<Bytes> StreamState::take_all(std::size_t max_total) {
  std::vector<Bytes> out;
  out.reserve(std::min<std::size_t>(rx.size(), 64));
  std::size_t total = 0;
  while (!rx.empty() && total < max_total) {
    out.push_back(take(max_total - total));
    total += out.back().size();
  }
  return out;
}

bool StreamState::read_end() {
  const bool ends = recv == Recv::Fin;
  recv = Recv::DataRead;
  return ends;
}

bool StreamState::read_reset() {
  const bool ends = recv == Recv::ResetReceived;
  recv = Recv::ResetRead;
  return ends;
}

bool StreamState::stop() {
  const bool ends = !recv_done();
  recv = Recv::Stopped;
  return ends;
}

std::size_t StreamState::discard_received() {
  const std::size_t n = rx_bytes;
  rx.clear();
  rx_bytes = 0;
  return n;
}

void StreamState::on_closed(std::optional<std::uint64_t> code) {
  closed = true;
  if (code) {
    // Closed with a code while bytes were unacknowledged and we had not reset it: the peer
    // stopped it. A half already over keeps its state.
    if (has_send() && send != Send::Reset && !all_acked()) {
      send = Send::Stopped;
      stop_code = *code;
    }
    if (has_recv() && recv == Recv::Receiving) {
      recv = Recv::ResetReceived;
      reset_code = *code;
    }
  }
  // ngtcp2 no longer refers to our bytes.
  tx.clear();
  tx_next = 0;
  tx_next_offset = tx_front_offset;
}

}  // namespace ruvo_common::quic::detail
