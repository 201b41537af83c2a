// ConnectionPoolError: the error of every connection pool operation (opening a room session).
//
//   Connect             opening the session failed        the connect error's text
//   OpenBiDi            opening the room stream failed    the stream error's text
//   InvalidServerHello  sending the hello or reading the answer failed   the failure's text
//   OpenRoomRejected    the server rejected the hello     "open room was rejected: {}"
//   Closed              the pool is shut down             "connection pool is closed"
#pragma once

#include <memory>
#include <ruvo_common/error.hpp>
#include <ruvo_common/h3/open_stream_error.hpp>
#include <ruvo_common/quic/connect.hpp>
#include <string>
#include <string_view>

namespace ruvo_client_lib::connection_pool {

enum class ConnectionPoolErrorKind {
  Connect,
  OpenBiDi,
  InvalidServerHello,
  OpenRoomRejected,
  Closed
};

class ConnectionPoolError : public ruvo_common::BasicError<ConnectionPoolErrorKind> {
 public:
  using Kind = ConnectionPoolErrorKind;

  static ConnectionPoolError connect(const ruvo_common::quic::connect::ConnectError& e);
  static ConnectionPoolError open_bidi(const ruvo_common::h3::OpenStreamError& e);
  // `cause` carries the underlying error when there is one.
  static ConnectionPoolError invalid_server_hello(
      std::string text, std::shared_ptr<const ruvo_common::ErrorCause> cause = {});
  static ConnectionPoolError rejected(std::string message);
  static ConnectionPoolError closed();

  // The variant name with its payload in debug form, e.g. `OpenRoomRejected("full")`, `Closed`.
  const std::string& debug_text() const { return debug_; }

 private:
  ConnectionPoolError(Kind kind, std::string text,
                      std::shared_ptr<const ruvo_common::ErrorCause> cause, std::string debug)
      : BasicError(kind, std::move(text), std::move(cause)), debug_(std::move(debug)) {}
  std::string debug_;
};

// `"text"` quoted and escaped as in debug forms.
std::string debug_quoted(std::string_view text);

}  // namespace ruvo_client_lib::connection_pool
