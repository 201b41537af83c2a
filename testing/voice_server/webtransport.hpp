// The WebTransport side of the loopback server (mode "webtransport"): HTTP/3 control streams
// with the server's SETTINGS, the extended CONNECT that opens a session, session-id routing of
// datagrams and streams, streams opened towards the client on command, and scripted faults.
//
// Server-wide command (no "conn" needed), applying to connections and requests that follow:
//   {"cmd": "wt_config", ...}  any of
//     "settings": "default" | "no_datagrams" | "none" (no control stream at all)
//     "control": hex          bytes of the control stream after its type, instead of SETTINGS
//     "control_after": hex    bytes written on the control stream after them
//     "control_fin": bool     end the control stream after that
//     "reply": "200" | any status | "no_status" | "data_first" | "huge_frame" | "none" |
//              "close" | "end_stream"
//     "reply_delay_ms": N     wait before replying
//     "after_reply": hex      bytes sent on the session stream right after a "200"
//     "end_after_reply": bool finish the session stream right after the reply
//     "close_code", "close_reason"   for "reply": "close" and "close_at"
//     "close_at": "" | "connected" | "connect"    close the connection at that step
//   {"cmd": "wt_config_reset"}
// Per-connection commands ("conn" as for every command):
//   wt_open_uni  {"data": hex, "session": N (default: the accepted session), "fin": bool,
//                 "header": bool (default true: 0x54 and the session id first), "count": N}
//   wt_open_bi   {"data": hex, "frame": bool (default true: 0x41 and the session id first),
//                 "fin": bool, "wait_ms": N}: waits for the client's answer; replies with
//                 "response" (hex), "fin", "reset" and "stopped" (codes or null)
//   wt_session   {"data": hex, "fin": bool}: bytes on the session stream, then maybe its end
//   wt_state     the accepted session id (or null), the client's settings, counters
// Events: "wt_client_settings" {conn, raw, datagrams}, "wt_connect" {conn, stream, raw,
//   pseudo, headers}, "wt_session" {conn, session}, "wt_client_stream" {conn, stream, kind,
//   session}.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "session.hpp"

namespace vesk_test_server {

// What a mode built on this one (the room mode) does with a connection's accepted session.
// Without a delegate the session's streams are recorded and its datagrams echoed.
class WebTransportDelegate {
 public:
  virtual ~WebTransportDelegate() = default;
  // This connection's CONNECT reply in place of wt_config's "reply"; nullopt keeps that.
  virtual std::optional<std::string> connect_reply(Session&) { return std::nullopt; }
  // The CONNECT was accepted: the session id (the request stream's id / 4).
  virtual void on_session(Session&, std::uint64_t /*session_id*/) {}
  // A client bidirectional stream of the session, standing after its 0x41 header.
  virtual asio::awaitable<void> on_session_bidi(Session& session, std::uint64_t session_id,
                                                quic::BidiStream stream) = 0;
  // A client unidirectional stream of the session, standing after its 0x54 header.
  virtual asio::awaitable<void> on_session_uni(Session& session, std::uint64_t session_id,
                                               quic::RecvStream stream) = 0;
  // A datagram whose prefix names the session (the prefix still on it).
  virtual void on_session_datagram(Session& session, std::uint64_t session_id, Bytes datagram) = 0;
  // A per-connection command; nullopt passes it on.
  virtual asio::awaitable<std::optional<json>> on_control(Session&, const json&) {
    co_return std::nullopt;
  }
  virtual void on_closed(Session&) {}
};

std::unique_ptr<ConnectionHandler> make_webtransport_handler(
    ServerContext& ctx, std::shared_ptr<WebTransportDelegate> delegate = nullptr);

// A server-wide command of this mode; nullopt when `cmd` is none of them.
std::optional<json> webtransport_server_command(ServerContext& ctx, const json& cmd);

}  // namespace vesk_test_server
