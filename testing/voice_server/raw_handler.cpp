// The "raw" mode: QUIC only. Datagrams are echoed, client uni streams are read to their
// end, client bidi streams are echoed back and finished when the client finishes.
#include "session.hpp"

namespace vesk_test_server {

namespace {

// Serves one connection in raw mode; each stream gets its own coroutine, which records data and
// stream ends in the session.
class RawHandler final : public ConnectionHandler {
 public:
  asio::awaitable<void> on_uni_stream(Session& session, quic::RecvStream stream) override {
    // Holding a shared pointer keeps the session alive for as long as this coroutine runs,
    // including while it waits in a read.
    auto self = session.shared_from_this();
    for (;;) {
      auto chunk = co_await stream.read_chunk();
      if (!chunk) {
        // Only a reset is recorded, with the client's error code; any other read error ends the
        // handler with no end record.
        if (chunk.error().kind() == quic::StreamErrorKind::Reset) {
          session.record_stream_end(stream.id(), chunk.error().code());
        }
        co_return;
      }
      // An empty chunk marks the stream's end, which is recorded below with no code.
      if (!*chunk) break;
      session.record_stream_data(stream.id(), **chunk);
    }
    session.record_stream_end(stream.id(), std::nullopt);
  }

  asio::awaitable<void> on_bidi_stream(Session& session, quic::BidiStream stream) override {
    auto self = session.shared_from_this();
    for (;;) {
      auto chunk = co_await stream.recv.read_chunk();
      if (!chunk) {
        if (chunk.error().kind() == quic::StreamErrorKind::Reset) {
          session.record_stream_end(stream.recv.id(), chunk.error().code());
        }
        co_return;
      }
      if (!*chunk) break;
      session.record_stream_data(stream.recv.id(), **chunk);
      // Each chunk is echoed before the next read; if the write fails, the handler returns without
      // finishing the send side or recording an end.
      if (!co_await stream.send.write_all(**chunk)) co_return;
    }
    (void)stream.send.finish();
    session.record_stream_end(stream.recv.id(), std::nullopt);
  }

  // Echoes only when echo_datagrams is set; a failed send is ignored.
  void on_datagram(Session& session, Bytes datagram) override {
    if (session.ctx().options.echo_datagrams)
      (void)session.conn().send_datagram(std::move(datagram));
  }
};

}  // namespace

std::unique_ptr<ConnectionHandler> make_raw_handler() { return std::make_unique<RawHandler>(); }

}  // namespace vesk_test_server
