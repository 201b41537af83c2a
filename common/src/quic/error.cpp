/*
 * Turns each error kind, with its code, reason or sizes, into the message text that the
 * constructors of ConnectionError, StreamError and SendDatagramError hand to BasicError. Transport
 * codes get a fixed sentence each. The peer's application codes and our own close codes show as
 * numbers, with the reason added when one was given.
 */
#include <fmt/format.h>

#include <ruvo_common/quic/error.hpp>

namespace ruvo_common::quic {

namespace {

std::string transport_code_text(std::uint64_t code) {
  // The range 0x100 to 0x1ff is reported by its low byte: code 0x128 reads as handshake error 40.
  if (code >= 0x100 && code <= 0x1ff) {
    return fmt::format("the cryptographic handshake failed: error {}", code & 0xff);
  }
  switch (code) {
    // clang-format off
    case 0x0: return "the connection is being closed abruptly in the absence of any error";
    case 0x1: return "the endpoint encountered an internal error and cannot continue with the connection";
    case 0x2: return "the server refused to accept a new connection";
    case 0x3: return "received more data than permitted in advertised data limits";
    case 0x4: return "received a frame for a stream identifier that exceeded advertised the stream limit for the corresponding stream type";
    case 0x5: return "received a frame for a stream that was not in a state that permitted that frame";
    case 0x6: return "received a STREAM frame or a RESET_STREAM frame containing a different final size to the one already established";
    case 0x7: return "received a frame that was badly formatted";
    case 0x8: return "received transport parameters that were badly formatted, included an invalid value, was absent even though it is mandatory, was present though it is forbidden, or is otherwise in error";
    case 0x9: return "the number of connection IDs provided by the peer exceeds the advertised active_connection_id_limit";
    case 0xa: return "detected an error with protocol compliance that was not covered by more specific error codes";
    case 0xb: return "received an invalid Retry Token in a client Initial";
    case 0xc: return "the application or application protocol caused the connection to be closed during the handshake";
    case 0xd: return "received more data in CRYPTO frames than can be buffered";
    case 0xe: return "key update error";
    case 0xf: return "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm";
    case 0x10: return "no viable network path exists";
    // Codes outside the table show in hex, so 0x11 reads as unknown error 0x11.
    default: return fmt::format("unknown error {:#x}", code);
      // clang-format on
  }
}

std::string connection_text(ConnectionErrorKind kind, std::uint64_t code,
                            const std::string& reason) {
  // The reason joins after a colon only when it is non-empty, so an empty reason leaves no
  // trailing separator.
  auto with_reason = [&](std::string base) { return reason.empty() ? base : base + ": " + reason; };
  switch (kind) {
    case ConnectionErrorKind::TransportError:
      return with_reason(transport_code_text(code));
    case ConnectionErrorKind::ConnectionClosed:
      // A peer's transport close gets the same text under a prefix: code 0x2 with reason busy
      // gives "closed by peer: the server refused to accept a new connection: busy".
      return "closed by peer: " + with_reason(transport_code_text(code));
    case ConnectionErrorKind::ApplicationClosed:
      // Application codes have no table here, so they show in decimal, after the reason when there
      // is one.
      return reason.empty() ? fmt::format("closed by peer: {}", code)
                            : fmt::format("closed by peer: {} (code {})", reason, code);
    // clang-format off
    case ConnectionErrorKind::Reset: return "reset by peer";
    case ConnectionErrorKind::TimedOut: return "timed out";
    case ConnectionErrorKind::LocallyClosed:
      // The code and reason of our own close, when it had any (e.g. a peer's settings refused).
      if (reason.empty()) return code == 0 ? "closed" : fmt::format("closed (code {})", code);
      return fmt::format("closed: {} (code {})", reason, code);
    case ConnectionErrorKind::VersionMismatch: return "peer doesn't implement any supported version";
      // clang-format on
  }
  // Reached only for a kind value outside the enumerators, since every case above returns; the
  // fallbacks of the two functions below work the same way.
  return "connection error";
}

std::string stream_text(StreamErrorKind kind, std::uint64_t code) {
  switch (kind) {
    // clang-format off
    case StreamErrorKind::Stopped: return fmt::format("sending stopped by peer: error {}", code);
    case StreamErrorKind::Reset: return fmt::format("stream reset by peer: error {}", code);
    case StreamErrorKind::ConnectionLost: return "connection lost";
    case StreamErrorKind::ClosedStream: return "closed stream";
    case StreamErrorKind::FinishedEarly: return "stream finished early";
      // clang-format on
  }
  return "stream error";
}

std::string datagram_text(SendDatagramErrorKind kind, std::size_t size, std::size_t max) {
  switch (kind) {
    case SendDatagramErrorKind::UnsupportedByPeer:
      return "datagrams not supported by peer";
    case SendDatagramErrorKind::TooLarge:
      // size and max appear only in this message; the other kinds ignore them.
      return fmt::format("datagram too large ({} bytes, at most {})", size, max);
    case SendDatagramErrorKind::ConnectionLost:
      return "connection lost";
  }
  return "datagram error";
}

}  // namespace

// The base is built before the members, so connection_text reads reason before reason_ takes it by
// move.
ConnectionError::ConnectionError(Kind kind, std::uint64_t code, std::string reason)
    : BasicError(kind, connection_text(kind, code, reason)),
      code_(code),
      reason_(std::move(reason)) {}

StreamError::StreamError(Kind kind, std::uint64_t code, std::shared_ptr<const ErrorCause> cause)
    : BasicError(kind, stream_text(kind, code), std::move(cause)), code_(code) {}

SendDatagramError::SendDatagramError(Kind kind, std::size_t size, std::size_t max)
    : BasicError(kind, datagram_text(kind, size, max)) {}

}  // namespace ruvo_common::quic
