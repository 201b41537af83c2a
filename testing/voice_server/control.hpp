// The control interface: one JSON object per line on stdin, answered on stdout.
//
// Request:  {"id": <any>, "cmd": "<name>", ...}     ("conn": a connection id, or "last")
// Reply:    {"id": <same>, "ok": true, ...} or {"id": <same>, "ok": false, "error": "<text>"}
// Events:   {"event": "ready", "quic_port": N, "address": "127.0.0.1"}   (first line, once)
//           {"event": "connected", "conn": N, "sni": "...", "alpn": "...", "remote": "..."}
//           {"event": "stream_end", "conn": N, "stream": S, "bytes": B[, "reset": code]}
//           {"event": "closed", "conn": N, "error": "<the connection error's text>"}
// The server exits when stdin ends.
#pragma once

#include <asio/awaitable.hpp>

#include "session.hpp"

namespace vesk_test_server {

// Reads commands from stdin until it ends; each command runs as its own coroutine.
asio::awaitable<void> control_loop(ServerContext& ctx);

// Runs one command; the reply without "id".
asio::awaitable<json> run_command(ServerContext& ctx, const json& cmd);

}  // namespace vesk_test_server
