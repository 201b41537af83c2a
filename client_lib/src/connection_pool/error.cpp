/*
 * Builds every `ConnectionPoolError` kind: a readable text, an optional cause, and a debug form
 * such as `OpenBiDi("...")`, where `debug_quoted` writes the text as a JSON string literal.
 */
#include <ruvo_client_lib/connection_pool/error.hpp>
#include <ruvo_common/json/write.hpp>

namespace ruvo_client_lib::connection_pool {

std::string debug_quoted(std::string_view text) {
  std::string out;
  ruvo_common::json::write_string(out, text);
  return out;
}

ConnectionPoolError ConnectionPoolError::connect(
    const ruvo_common::quic::connect::ConnectError& e) {
  return {Kind::Connect, e.text(), e.cause(), "Connect(" + e.debug_text() + ")"};
}

ConnectionPoolError ConnectionPoolError::open_bidi(const ruvo_common::h3::OpenStreamError& e) {
  return {Kind::OpenBiDi, e.text(), e.cause(), "OpenBiDi(" + debug_quoted(e.text()) + ")"};
}

ConnectionPoolError ConnectionPoolError::invalid_server_hello(
    std::string text, std::shared_ptr<const ruvo_common::ErrorCause> cause) {
  std::string debug = "InvalidServerHello(" + debug_quoted(text) + ")";
  return {Kind::InvalidServerHello, std::move(text), std::move(cause), std::move(debug)};
}

ConnectionPoolError ConnectionPoolError::rejected(std::string message) {
  std::string debug = "OpenRoomRejected(" + debug_quoted(message) + ")";
  // The readable text gets a prefix, while the debug form quotes the server's message unchanged.
  return {Kind::OpenRoomRejected, "open room was rejected: " + message, {}, std::move(debug)};
}

ConnectionPoolError ConnectionPoolError::closed() {
  return {Kind::Closed, "connection pool is closed", {}, "Closed"};
}

}  // namespace ruvo_client_lib::connection_pool
