/*
 * Parses and dispatches the line-based JSON control commands that drive the test server.
 * control_loop reads stdin one line at a time and spawns one coroutine per command, so a slow
 * command does not hold up later ones, and each reply gets the request's id copied back.
 * run_command handles the server-wide commands first. It then offers the command to the mode
 * state, the WebTransport handler and the gateway handler in turn. Anything left goes to
 * session_command for the connection the command names, which runs the raw QUIC operations and
 * passes the rest to the session's handler.
 */
#include "control.hpp"

#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "gateway.hpp"
#include "tasks.hpp"
#include "webtransport.hpp"

namespace vesk_test_server {

namespace {

// Builds the error reply shape that every failing command shares.
json fail(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

// Commands of the raw layer. Each takes the session named by "conn".
asio::awaitable<json> session_command(ServerContext& ctx, Session& s, const std::string& name,
                                      const json& cmd) {
  auto& conn = s.conn();
  if (name == "record") {
    json r = s.record_json();
    r["ok"] = true;
    co_return r;
  }
  if (name == "close") {
    std::uint64_t code = cmd.value("code", std::uint64_t{0});
    // Codes of 2^62 and above cannot be encoded as a QUIC variable-length integer, whose largest
    // value is 2^62 − 1.
    if (code >= (std::uint64_t{1} << 62)) co_return fail("code out of range");
    conn.close(code, cmd.value("reason", std::string()));
    co_return json{{"ok", true}};
  }
  if (name == "send_datagram") {
    // The payload arrives as a hex string, and malformed hex fails the command before anything is
    // sent.
    auto data = from_hex(cmd.value("data", std::string()));
    if (!data) co_return fail("bad hex");
    auto sent = conn.send_datagram(Bytes::copy_from(*data));
    if (!sent) co_return fail(sent.error().text());
    co_return json{{"ok", true}};
  }
  if (name == "max_datagram_size") {
    auto max = conn.max_datagram_size();
    // max is null when the connection reports no maximum.
    co_return json{{"ok", true}, {"max", max ? json(*max) : json(nullptr)}};
  }
  if (name == "open_uni" || name == "open_bi") {
    // Opens `count` streams (waiting for credit), writes `data` on each and finishes them
    // unless "fin" is false.
    auto data = from_hex(cmd.value("data", std::string()));
    if (!data) co_return fail("bad hex");
    // count defaults to 1. A count of 0 opens nothing and returns an empty list.
    std::uint64_t count = cmd.value("count", std::uint64_t{1});
    bool fin = cmd.value("fin", true);
    json ids = json::array();
    // The reader coroutine captures a shared owner, which keeps the session alive after this
    // command returns.
    auto self = s.shared_from_this();
    for (std::uint64_t i = 0; i < count; ++i) {
      quic::SendStream send;
      if (name == "open_uni") {
        auto st = co_await conn.open_uni();
        // A failure partway through returns an error, even though earlier streams were already
        // opened and written.
        if (!st) co_return fail(st.error().text());
        send = std::move(*st);
      } else {
        auto st = co_await conn.open_bi();
        if (!st) co_return fail(st.error().text());
        send = std::move(st->send);
        // Whatever the client answers on it is recorded like its own streams.
        spawn_for(s, "server stream answer",
                  [self, recv = std::move(st->recv)]() mutable -> asio::awaitable<void> {
                    for (;;) {
                      auto chunk = co_await recv.read_chunk();
                      // An error ends the reader without recording anything. A successful empty
                      // chunk marks the end of the stream and is recorded with no code.
                      if (!chunk || !*chunk) {
                        if (chunk) self->record_stream_end(recv.id(), std::nullopt);
                        co_return;
                      }
                      self->record_stream_data(recv.id(), **chunk);
                    }
                  });
      }
      ids.push_back(send.id());
      if (!data->empty()) {
        // Empty data skips the write, so a stream can be opened and finished with no payload.
        auto w = co_await send.write_all(Bytes::copy_from(*data));
        if (!w) co_return fail(w.error().text());
      }
      // finish's result is ignored, so a failure there does not fail the command.
      if (fin) (void)send.finish();
      // The handle goes: a finished stream stays until acknowledged; an unfinished one is
      // finished by the release.
    }
    co_return json{{"ok", true}, {"streams", ids}};
  }
  if (name == "set_max_uni") {
    // limit defaults to 20 when it is absent.
    conn.set_max_concurrent_uni_streams(cmd.value("limit", std::uint32_t{20}));
    co_return json{{"ok", true}};
  }
  if (name == "stats") {
    auto st = conn.stats();
    co_return json{{"ok", true},
                   {"udp_tx_datagrams", st.udp_tx_datagrams},
                   {"udp_rx_datagrams", st.udp_rx_datagrams},
                   {"datagrams_received", st.datagrams_received},
                   {"datagrams_sent", st.datagrams_sent},
                   {"datagrams_lost", st.datagrams_lost},
                   {"datagrams_unsent", st.datagrams_unsent},
                   {"datagrams_unread", st.datagrams_unread},
                   {"bytes_in_flight", st.bytes_in_flight},
                   {"rtt_ns", st.rtt.count()}};
  }
  // Commands not known here go to the session's handler, and it may also return nothing.
  auto handled = co_await s.handler().on_control(s, cmd);
  if (handled) co_return *handled;
  (void)ctx;
  co_return fail("unknown command");
}

}  // namespace

asio::awaitable<json> run_command(ServerContext& ctx, const json& cmd) {
  if (!cmd.is_object() || !cmd.contains("cmd") || !cmd["cmd"].is_string()) {
    co_return fail("missing cmd");
  }
  std::string name = cmd["cmd"].get<std::string>();
  if (name == "ping") co_return json{{"ok", true}};
  if (name == "connections") {
    json list = json::array();
    for (auto& [id, s] : ctx.sessions) list.push_back(s->describe());
    co_return json{{"ok", true}, {"connections", list}};
  }
  if (name == "initials") co_return json{{"ok", true}, {"initials", ctx.initials}};
  if (name == "output") {
    const auto counts = ctx.output.counts();
    co_return json{{"ok", true},
                   {"dropped_lines", counts.dropped_lines},
                   {"queued_bytes", counts.queued_bytes}};
  }
  if (name == "set_datagram_echo") {
    // "on" defaults to true, so a bare set_datagram_echo switches echo on.
    ctx.options.echo_datagrams = cmd.value("on", true);
    co_return json{{"ok", true}};
  }
  if (ctx.mode_state) {
    // The mode state is asked before the WebTransport and gateway commands, so it can take any
    // name not handled above.
    auto handled = co_await ctx.mode_state->on_control(ctx, cmd);
    if (handled) co_return *handled;
  }
  if (auto r = webtransport_server_command(ctx, cmd)) co_return *r;
  if (auto r = gateway_server_command(ctx, cmd)) co_return *r;
  // Only the remaining, per-connection commands need a session, and ctx.find picks it from the
  // command's "conn".
  auto s = ctx.find(cmd);
  if (!s) co_return fail("no such connection");
  co_return co_await session_command(ctx, *s, name, cmd);
}

asio::awaitable<void> control_loop(ServerContext& ctx) {
  auto ex = co_await asio::this_coro::executor;
  // Wrapping a dup of stdin means that closing this descriptor when the loop ends does not close
  // the process's own stdin.
  asio::posix::stream_descriptor in(ex, ::dup(STDIN_FILENO));
  std::string buffer;
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await asio::async_read_until(in, asio::dynamic_buffer(buffer), '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // Any read error, end of input included, ends the loop.
    if (ec) break;
    // n counts up to and including the newline, so n − 1 drops it. Bytes read past the newline
    // stay in buffer for the next line.
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    if (line.empty()) continue;
    // Parsing without exceptions gives a discarded value on bad JSON, which the spawned command
    // then reports as "bad json".
    json cmd = json::parse(line, nullptr, false);
    // cmd is captured by value because the spawned coroutine outlives this loop iteration.
    auto answer = [&ctx, cmd](json reply) {
      if (cmd.is_object() && cmd.contains("id")) reply["id"] = cmd["id"];
      ctx.answer(reply);
    };
    // A command that fails still gets its answer, after the "fault" event.
    spawn(
        ctx, "command",
        [&ctx, cmd, answer]() -> asio::awaitable<void> {
          // Not a conditional expression: g++ 12 destroys its temporary twice around a co_await.
          if (cmd.is_discarded()) {
            answer(fail("bad json"));
          } else {
            answer(co_await run_command(ctx, cmd));
          }
        },
        [answer](const std::string& error) { answer(fail("fault: " + error)); });
  }
  ctx.io.stop();  // the test that started us is gone
}

}  // namespace vesk_test_server
