/*
 * Builds socket errors: a too-long message carries its byte limit in text and value, a closed
 * socket carries zero.
 */
#include <fmt/format.h>

#include <ruvo_client_lib/socket/error.hpp>

namespace ruvo_client_lib::socket {

SocketError SocketError::message_too_long(std::size_t limit) {
  return SocketError(Kind::MessageTooLong,
                     fmt::format("message can be at most {} bytes long", limit), limit);
}

SocketError SocketError::closed() { return SocketError(Kind::Closed, "socket closed", 0); }

}  // namespace ruvo_client_lib::socket
