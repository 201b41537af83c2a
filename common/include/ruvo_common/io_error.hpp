// IoError: a failure of a byte source or sink (a stream, a fixed output slice). Its kind says
// what a caller may do about it; its text is shown as is. Stream transports wrap their own
// failures as Other with their text, keeping the transport error as the cause.
#pragma once

#include <ruvo_common/error.hpp>
#include <string>

namespace ruvo_common {

enum class IoErrorKind {
  UnexpectedEof,  // the source ended where more bytes were needed
  WriteZero,      // the sink accepted no more bytes
  Unsupported,    // the operation has no meaning for this value
  InvalidData,    // bytes that cannot be what they claim to be
  Other,          // anything else, e.g. a transport error
};

using IoError = BasicError<IoErrorKind>;

inline IoError io_error(IoErrorKind kind, std::string text,
                        std::shared_ptr<const ErrorCause> cause = {}) {
  return IoError(kind, std::move(text), std::move(cause));
}

}  // namespace ruvo_common
