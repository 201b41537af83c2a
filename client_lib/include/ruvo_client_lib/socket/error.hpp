// SocketError: why a peer socket refused a message.
//
//   MessageTooLong(limit)  "message can be at most {} bytes long"  (10485760 for a reliable
//                          socket; the connection's maximum datagram size for an unreliable one)
//   Closed                 "socket closed"  (closed, its room or session gone, or the
//                          connection refused the datagram)
//
// A refused message leaves the socket as it was: nothing of it is queued or sent.
#pragma once

#include <cstddef>
#include <ruvo_common/error.hpp>

namespace ruvo_client_lib::socket {

enum class SocketErrorKind { MessageTooLong, Closed };

class SocketError : public ruvo_common::BasicError<SocketErrorKind> {
 public:
  using Kind = SocketErrorKind;

  static SocketError message_too_long(std::size_t limit);
  static SocketError closed();

  // MessageTooLong: the limit in bytes; 0 otherwise.
  std::size_t limit() const { return limit_; }

 private:
  SocketError(Kind kind, std::string text, std::size_t limit)
      : BasicError(kind, std::move(text)), limit_(limit) {}
  std::size_t limit_ = 0;
};

}  // namespace ruvo_client_lib::socket
