// The gateway endpoint of the loopback server: JSON-RPC over HTTP/1.1, plain and over TLS,
// whose answers tests script. Started on demand by a server-wide command:
//
//   {"cmd": "gateway_start"} -> {"http_port": N, "https_port": M, "cert_pem": "..."}
//        (the TLS side's own certificate for 127.0.0.1 and localhost, to trust in tests)
//   {"cmd": "gateway_script", "answers": [answer, ...]}   queued, one per request, in order
//   {"cmd": "gateway_default", "answer": answer}          used when the queue is empty
//   {"cmd": "gateway_requests"} -> {"requests": [request, ...]}  everything received so far
// answer:  {"status": 200, "body": "<text>", "content_type": "application/json",
//           "delay_ms": 0, "close": false (drop the connection without answering)}
// request: {"method", "target", "headers": [[name in lower case, value]...], "body", "tls"}
// Each request is also emitted as the event "gateway_request". The default answer is
// {"jsonrpc":"2.0","id":1,"result":{"token":"gateway-token"}}.
#pragma once

#include <optional>

#include "session.hpp"

namespace vesk_test_server {

std::optional<json> gateway_server_command(ServerContext& ctx, const json& cmd);

// Releases the endpoint's sockets; called before the server's io_context goes, which the
// sockets must not outlive.
void gateway_stop();

}  // namespace vesk_test_server
