// AnswerWatch: whether the servers of some connections still answer, for the waits that let
// what was written arrive before a room leaves or a pool ends. A server answers while a packet
// from it comes within kQuietLimit plus two of its round trips (it acknowledges at least that
// fast what is on its way); no wait lasts longer than kEndLimit.
//
//   AnswerWatch watch({connection});
//   while (!done() && watch.answering()) co_await a short timer;
#pragma once

#include <chrono>
#include <cstdint>
#include <ruvo_common/quic/connection.hpp>
#include <vector>

namespace ruvo_client_lib::connection_pool {

// The longest a wait for the servers lasts.
inline constexpr std::chrono::seconds kEndLimit{10};
// How long it waits without a packet from them, plus two of their round trips. A server
// acknowledges a large call's last packets once it has handled the call: a ThreadSanitizer
// build of the loopback server on a loaded machine was seen silent for 120-170 ms meanwhile.
// A vanished server holds an exit up by about this much.
inline constexpr std::chrono::milliseconds kQuietLimit{300};
// How often such a wait looks again.
inline constexpr std::chrono::milliseconds kLookInterval{5};

class AnswerWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AnswerWatch(std::vector<ruvo_common::quic::Connection> connections);

  // False once the servers have sent nothing for quiet(), or kEndLimit has passed.
  bool answering();
  Clock::duration quiet() const { return quiet_; }
  const std::vector<ruvo_common::quic::Connection>& connections() const { return connections_; }

 private:
  std::uint64_t packets_received() const;

  std::vector<ruvo_common::quic::Connection> connections_;
  Clock::duration quiet_;
  Clock::time_point started_;
  Clock::time_point heard_at_;
  std::uint64_t heard_;
};

}  // namespace ruvo_client_lib::connection_pool
