// DatagramOutbox: the datagrams a connection has yet to put into packets, bounded by bytes.
// Senders on any thread add to the back; the connection's thread takes from the front what one
// write round can send and puts back, in front, what it did not send. Everything that waits,
// the round's share included, stays within the bound: a sender faster than its path loses its
// oldest datagrams, each counted, and what goes out is never older than the bound allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <ruvo_common/bytes.hpp>

namespace ruvo_common::quic::detail {

class DatagramOutbox {
 public:
  explicit DatagramOutbox(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Any thread. Queues `d` behind the others, dropping the oldest while more than the bound
  // waits (the newest always stays). False, `d` not taken, once the outbox was dropped.
  [[nodiscard]] bool push(Bytes d);
  // The connection's thread: moves datagrams from the front into `round`, at least one when
  // any waits, until `max_bytes` are taken. They count against the bound until put back or
  // sent.
  void take(std::size_t max_bytes, std::deque<Bytes>& round);
  // The connection's thread: what is left of `round` (unsent, oldest first) goes back in
  // front; the round's bytes no longer count. Once closed, it is dropped and counted.
  void put_back(std::deque<Bytes>& round);
  // Any thread. No datagram is to go out any more: what waits is dropped and counted (what a
  // round holds when it is put back), and later pushes are refused.
  void close();
  bool empty() const;
  // Dropped so far.
  std::uint64_t dropped() const;

 private:
  void trim();  // under the lock

  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::deque<Bytes> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t round_bytes_ = 0;  // taken by the round in progress
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace ruvo_common::quic::detail
