// Errors of the QUIC layer: why a connection ended, why a stream operation failed, why a
// datagram was refused.
#pragma once

#include <cstdint>
#include <memory>
#include <ruvo_common/error.hpp>
#include <string>

namespace ruvo_common::quic {

enum class ConnectionErrorKind {
  TransportError,     // we detected a protocol or TLS fault and closed (code: transport code)
  ConnectionClosed,   // the peer closed with a transport error code
  ApplicationClosed,  // the peer closed with an application code and reason
  Reset,              // stateless reset by the peer
  TimedOut,           // idle timeout or handshake timeout
  LocallyClosed,      // we closed it (close() or the last handle dropped); code and reason
                      // are those we sent
  VersionMismatch,    // the peer speaks no QUIC version we do
};

// Why a connection ended. `code` and `reason` are the CONNECTION_CLOSE's where there was one.
class ConnectionError : public BasicError<ConnectionErrorKind> {
 public:
  using Kind = ConnectionErrorKind;
  ConnectionError(Kind kind, std::uint64_t code, std::string reason);

  std::uint64_t code() const { return code_; }
  const std::string& reason() const { return reason_; }
  // A TLS alert of our own TLS stack (transport codes 0x100-0x1ff).
  bool is_tls_alert() const {
    return kind() == Kind::TransportError && code_ >= 0x100 && code_ <= 0x1ff;
  }

  static ConnectionError timed_out() { return {Kind::TimedOut, 0, {}}; }
  static ConnectionError locally_closed() { return {Kind::LocallyClosed, 0, {}}; }

 private:
  std::uint64_t code_;
  std::string reason_;
};

enum class StreamErrorKind {
  Stopped,         // the peer asked us to stop sending (STOP_SENDING), code set
  Reset,           // the peer reset its sending side (RESET_STREAM), code set
  ConnectionLost,  // the connection ended; the cause is its ConnectionError
  ClosedStream,    // this side was already finished, reset or stopped by us
  FinishedEarly,   // the stream ended before the requested amount was read
};

class StreamError : public BasicError<StreamErrorKind> {
 public:
  using Kind = StreamErrorKind;
  StreamError(Kind kind, std::uint64_t code = 0, std::shared_ptr<const ErrorCause> cause = {});
  static StreamError connection_lost(const ConnectionError& e) {
    return {Kind::ConnectionLost, 0, e.as_cause()};
  }
  std::uint64_t code() const { return code_; }

 private:
  std::uint64_t code_;
};

enum class SendDatagramErrorKind {
  UnsupportedByPeer,  // the peer takes no datagrams (or the handshake is not done)
  TooLarge,           // larger than max_datagram_size()
  ConnectionLost,
};

class SendDatagramError : public BasicError<SendDatagramErrorKind> {
 public:
  using Kind = SendDatagramErrorKind;
  explicit SendDatagramError(Kind kind, std::size_t size = 0, std::size_t max = 0);
};

}  // namespace ruvo_common::quic
