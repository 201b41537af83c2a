// Errors of the HTTP client. The text of each variant is what callers show (the gateway
// passes it on as a room status), so it says what failed and carries libcurl's own detail.
#pragma once

#include <memory>
#include <ruvo_common/error.hpp>
#include <string>
#include <string_view>

namespace ruvo_common::http {

enum class ErrorKind {
  Build,              // "failed to build http client; {}"
  InvalidProxy,       // "invalid proxy url; {}"
  InvalidUrl,         // "invalid url; {}"
  UnsupportedScheme,  // "unsupported url scheme `{}`; only http and https are allowed"
  InvalidHeader,      // "invalid header `{}`"
  Connect,            // "failed to connect; {}"
  Certificate,        // "server certificate rejected; {}"
  Tls,                // "tls handshake failed; {}"
  Timeout,            // "request timed out; {}"
  BodyTooLarge,       // "response body exceeds {} bytes"
  Cancelled,          // "request cancelled"
  Closed,             // "http client shut down"
  Transfer,           // "request failed; {}"
};

using Error = BasicError<ErrorKind>;

// The variant's name, e.g. "InvalidProxy".
std::string_view kind_name(ErrorKind kind);

// Debug form: the variant name and the quoted, escaped text, e.g. InvalidProxy("invalid ...").
std::string debug_string(const Error& error);

// The error of `kind`; `detail` fills the variant's placeholder, `cause` is libcurl's own
// text for the failure when there is one.
Error make_error(ErrorKind kind, std::string_view detail = {},
                 std::shared_ptr<const ErrorCause> cause = {});

}  // namespace ruvo_common::http
