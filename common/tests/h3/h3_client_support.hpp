// Test helper: the HTTP/3 pieces a test needs on a client connection, built from the codecs:
// announce our control stream, find the peer's control stream and read its SETTINGS, send a
// request and read the whole response.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/frame_reader.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <string>
#include <vector>

namespace ruvo_common::h3::test {

struct PeerStreams {
  std::optional<FrameResult> first_control_frame;  // nothing: no control stream / it ended
  std::vector<std::uint64_t> types;                // of every peer uni stream read
  std::vector<quic::RecvStream> kept;              // held open: dropping would stop them
};

// Writes the stream type and `control` on a new uni stream, kept open in `out`.
inline asio::awaitable<bool> send_control(quic::Connection& conn, std::vector<std::uint8_t> control,
                                          std::optional<quic::SendStream>& out) {
  auto s = co_await conn.open_uni();
  if (!s) co_return false;
  control.insert(control.begin(), std::uint8_t{0x00});
  if (!co_await s->write_all(Bytes::from_vector(std::move(control)))) co_return false;
  out = std::move(*s);
  co_return true;
}

inline std::vector<std::uint8_t> settings_frame(const Settings& s) {
  std::vector<std::uint8_t> out;
  (void)Frame{s}.encode(out);
  return out;
}

// Accepts up to `max_streams` peer uni streams until the control stream has given its first
// frame.
inline asio::awaitable<PeerStreams> read_peer_control(quic::Connection& conn, int max_streams = 3) {
  PeerStreams out;
  for (int i = 0; i < max_streams; ++i) {
    auto s = co_await conn.accept_uni();
    if (!s) co_return out;
    auto type = co_await read_var_int(*s);
    if (!type) continue;
    out.types.push_back(*type);
    if (*type != number(StreamType::Control)) {
      out.kept.push_back(std::move(*s));
      continue;
    }
    FrameReader reader(std::move(*s));
    out.first_control_frame = co_await reader.read();
    out.kept.push_back(std::move(reader).into_stream());
    co_return out;
  }
  co_return out;
}

struct Response {
  std::vector<FrameResult> frames;  // until the end of the stream
  std::optional<std::uint64_t> reset_code;
};

// A receive stream that notes a reset of the response.
struct ResetTap {
  quic::RecvStream& s;
  std::optional<std::uint64_t>& reset;
  [[nodiscard]] asio::awaitable<std::expected<std::optional<Bytes>, quic::StreamError>> read_chunk(
      std::size_t max) {
    auto r = co_await s.read_chunk(max);
    if (!r && r.error().kind() == quic::StreamErrorKind::Reset) reset = r.error().code();
    co_return r;
  }
};

// Sends `wire` on a new bidi stream, finishes it, and reads the answer to its end.
inline asio::awaitable<Response> exchange(quic::Connection& conn, std::vector<std::uint8_t> wire) {
  Response out;
  auto bi = co_await conn.open_bi();
  if (!bi) co_return out;
  (void)co_await bi->send.write_all(Bytes::from_vector(std::move(wire)));
  (void)bi->send.finish();
  FrameReader reader(ResetTap{bi->recv, out.reset_code});
  for (int i = 0; i < 16; ++i) {
    auto f = co_await reader.read();
    if (!f) break;
    out.frames.push_back(std::move(*f));
  }
  co_return out;
}

inline std::vector<std::uint8_t> headers_frame(FieldSection section) {
  std::vector<std::uint8_t> out;
  (void)Frame{std::move(section)}.encode(out);
  return out;
}

inline FieldSection request(std::string method, std::string path, std::string authority) {
  FieldSection s;
  s.pseudo.method = std::move(method);
  s.pseudo.scheme = "https";
  s.pseudo.authority = std::move(authority);
  s.pseudo.path = std::move(path);
  return s;
}

}  // namespace ruvo_common::h3::test
