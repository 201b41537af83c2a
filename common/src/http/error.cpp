/*
 * Names error kinds, renders an error as a debug string with its text quoted and escaped, and
 * builds errors whose text puts a fixed phrase for the kind before the caller's detail.
 */
#include <fmt/format.h>

#include <ruvo_common/http/error.hpp>

namespace ruvo_common::http {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Build:
      return "Build";
    case ErrorKind::InvalidProxy:
      return "InvalidProxy";
    case ErrorKind::InvalidUrl:
      return "InvalidUrl";
    case ErrorKind::UnsupportedScheme:
      return "UnsupportedScheme";
    case ErrorKind::InvalidHeader:
      return "InvalidHeader";
    case ErrorKind::Connect:
      return "Connect";
    case ErrorKind::Certificate:
      return "Certificate";
    case ErrorKind::Tls:
      return "Tls";
    case ErrorKind::Timeout:
      return "Timeout";
    case ErrorKind::BodyTooLarge:
      return "BodyTooLarge";
    case ErrorKind::Cancelled:
      return "Cancelled";
    case ErrorKind::Closed:
      return "Closed";
    case ErrorKind::Transfer:
      return "Transfer";
  }
  // Reached only for a value outside the listed enumerators.
  return "Transfer";
}

std::string debug_string(const Error& error) {
  std::string out(kind_name(error.kind()));
  out += "(\"";
  // Iterating as unsigned char keeps bytes of 0x80 and above greater than 0x20, so they are copied
  // unescaped.
  for (unsigned char c : error.text()) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

// Cancelled and Closed ignore detail. UnsupportedScheme expects the scheme, and BodyTooLarge
// expects the limit: detail "1048576" gives "response body exceeds 1048576 bytes".
Error make_error(ErrorKind kind, std::string_view detail, std::shared_ptr<const ErrorCause> cause) {
  std::string text;
  switch (kind) {
    case ErrorKind::Build:
      text = fmt::format("failed to build http client; {}", detail);
      break;
    case ErrorKind::InvalidProxy:
      text = fmt::format("invalid proxy url; {}", detail);
      break;
    case ErrorKind::InvalidUrl:
      text = fmt::format("invalid url; {}", detail);
      break;
    case ErrorKind::UnsupportedScheme:
      text = fmt::format("unsupported url scheme `{}`; only http and https are allowed", detail);
      break;
    case ErrorKind::InvalidHeader:
      text = fmt::format("invalid header `{}`", detail);
      break;
    case ErrorKind::Connect:
      text = fmt::format("failed to connect; {}", detail);
      break;
    case ErrorKind::Certificate:
      text = fmt::format("server certificate rejected; {}", detail);
      break;
    case ErrorKind::Tls:
      text = fmt::format("tls handshake failed; {}", detail);
      break;
    case ErrorKind::Timeout:
      text = fmt::format("request timed out; {}", detail);
      break;
    case ErrorKind::BodyTooLarge:
      text = fmt::format("response body exceeds {} bytes", detail);
      break;
    case ErrorKind::Cancelled:
      text = "request cancelled";
      break;
    case ErrorKind::Closed:
      text = "http client shut down";
      break;
    case ErrorKind::Transfer:
      text = fmt::format("request failed; {}", detail);
      break;
  }
  return Error(kind, std::move(text), std::move(cause));
}

}  // namespace ruvo_common::http
