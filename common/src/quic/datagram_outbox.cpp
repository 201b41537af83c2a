/*
 * Implements the outbox under one mutex that guards every field. take and put_back bracket a write
 * round: round_bytes_ keeps the round's share counted against max_bytes_ until put_back zeroes it,
 * so pushes made meanwhile trim the waiting queue harder.
 */
#include "quic/datagram_outbox.hpp"

#include <iterator>
#include <utility>

namespace ruvo_common::quic::detail {

bool DatagramOutbox::push(Bytes d) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queued_bytes_ += d.size();
  queue_.push_back(std::move(d));
  trim();
  return true;
}

void DatagramOutbox::take(std::size_t max_bytes, std::deque<Bytes>& round) {
  std::lock_guard lock(mutex_);
  std::size_t taken = 0;
  // taken == 0 lets one datagram through even when it is above max_bytes: with max_bytes 1000 and
  // fronts of 1200 then 100, the round takes the 1200 alone.
  while (!queue_.empty() && (taken == 0 || taken + queue_.front().size() <= max_bytes)) {
    taken += queue_.front().size();
    round.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  queued_bytes_ -= taken;
  round_bytes_ += taken;
}

void DatagramOutbox::put_back(std::deque<Bytes>& round) {
  std::size_t left = 0;
  for (const auto& d : round) left += d.size();
  std::lock_guard lock(mutex_);
  round_bytes_ = 0;
  if (closed_) {
    dropped_ += round.size();
    round.clear();
    return;
  }
  queued_bytes_ += left;
  queue_.insert(queue_.begin(), std::make_move_iterator(round.begin()),
                std::make_move_iterator(round.end()));
  round.clear();
  trim();
}

void DatagramOutbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped_ += queue_.size();
  queue_.clear();
  queued_bytes_ = 0;
}

bool DatagramOutbox::empty() const {
  std::lock_guard lock(mutex_);
  return queue_.empty();
}

std::uint64_t DatagramOutbox::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void DatagramOutbox::trim() {
  // The round's datagrams are older than any here, but they are on their way into packets:
  // what makes room is the oldest that still waits.
  while (queued_bytes_ + round_bytes_ > max_bytes_ && queue_.size() > 1) {
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
    ++dropped_;
  }
}

}  // namespace ruvo_common::quic::detail
