/*
 * Judges whether the given connections still hear from their peers. The quiet limit is
 * `kQuietLimit` plus twice the largest RTT among them; `answering` stays true while some datagram
 * arrived within that limit and `kEndLimit` has not passed since construction.
 */
#include <algorithm>
#include <ruvo_client_lib/connection_pool/answer_watch.hpp>

namespace ruvo_client_lib::connection_pool {

namespace {

AnswerWatch::Clock::duration quiet_limit(
    const std::vector<ruvo_common::quic::Connection>& connections) {
  std::chrono::nanoseconds rtt{0};
  for (const auto& c : connections) rtt = std::max(rtt, c.stats().rtt);
  return kQuietLimit + 2 * rtt;
}

}  // namespace

AnswerWatch::AnswerWatch(std::vector<ruvo_common::quic::Connection> connections)
    : connections_(std::move(connections)),
      quiet_(quiet_limit(connections_)),
      started_(Clock::now()),
      heard_at_(started_),
      heard_(packets_received()) {}

bool AnswerWatch::answering() {
  const auto now = Clock::now();
  // The total of received UDP datagrams over all connections; any change counts as a fresh answer.
  if (const std::uint64_t n = packets_received(); n != heard_) {
    heard_ = n;
    heard_at_ = now;
  }
  return now - heard_at_ < quiet_ && now - started_ < kEndLimit;
}

std::uint64_t AnswerWatch::packets_received() const {
  std::uint64_t n = 0;
  for (const auto& c : connections_) n += c.stats().udp_rx_datagrams;
  return n;
}

}  // namespace ruvo_client_lib::connection_pool
