#include "quic/stream_state.hpp"

namespace ruvo_common::quic::detail {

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

void StreamState::drop_tx() {
  tx.clear();
  tx_next = 0;
  tx_next_offset = tx_front_offset;
}

}  // namespace ruvo_common::quic::detail
