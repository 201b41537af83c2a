// OpenStreamError: opening an HTTP/3 or WebTransport stream failed. Its text is the wrapped
// error's own ("deadline has elapsed" for Timeout, "value too large for varint encoding" for
// VarIntBoundsExceeded), its cause the wrapped error's cause.
#pragma once

#include <ruvo_common/error.hpp>
#include <ruvo_common/varint.hpp>

namespace ruvo_common::h3 {

enum class OpenStreamErrorKind { Write, Connection, Timeout, VarIntBoundsExceeded };

class OpenStreamError : public BasicError<OpenStreamErrorKind> {
 public:
  using BasicError::BasicError;

  // A write error or connection error of the QUIC layer: any error type with text() and cause().
  template <class E>
  static OpenStreamError write(const E& e) {
    return OpenStreamError(OpenStreamErrorKind::Write, e.text(), e.cause());
  }
  template <class E>
  static OpenStreamError connection(const E& e) {
    return OpenStreamError(OpenStreamErrorKind::Connection, e.text(), e.cause());
  }
  static OpenStreamError timeout() {
    return OpenStreamError(OpenStreamErrorKind::Timeout, "deadline has elapsed");
  }
  static OpenStreamError bounds(const VarIntBoundsExceeded& e) {
    return OpenStreamError(OpenStreamErrorKind::VarIntBoundsExceeded, e.text(), e.cause());
  }
};

}  // namespace ruvo_common::h3
