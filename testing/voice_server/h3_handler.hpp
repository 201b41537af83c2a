// The "h3" mode: HTTP/3 (RFC 9114) on top of QUIC, as a peer for the client's HTTP/3 layer.
//
// Per connection the server
//   - opens its control stream with SETTINGS (HTTP datagrams and WebTransport enabled unless the
//     "h3_settings" command chose another variant) and, by default, its QPACK encoder and
//     decoder streams (stream type only: it never uses the dynamic table);
//   - reads the client's control stream and records its SETTINGS and later frames, closing the
//     connection on the faults RFC 9114 names (missing SETTINGS, forbidden frames, a second
//     control stream, the control stream ending);
//   - reads each request's QPACK-coded HEADERS and records them; GET and HEAD are answered
//     200 with a short text body, other methods 405, an extended CONNECT goes to
//     on_extended_connect (the WebTransport side), answered 501 by default.
// Every client stream's bytes are recorded as they are read (the session's "record").
//
// Control commands (control.hpp): server-wide "h3_settings" (see H3Mode); per connection
// "h3_record", "h3_control_send" {"data": hex} and "h3_control_finish".
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ruvo_common/h3/field_section.hpp>
#include <ruvo_common/h3/frame_reader.hpp>
#include <ruvo_common/h3/settings.hpp>
#include <string>
#include <utility>
#include <vector>

#include "session.hpp"

namespace vesk_test_server {

namespace h3 = ruvo_common::h3;

// A client's receive stream whose bytes (and end) are recorded in the session as they are
// read, so tests can assert on exactly what the client sent.
class RecordedStream {
 public:
  RecordedStream(std::shared_ptr<Session> session, quic::RecvStream stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  [[nodiscard]] asio::awaitable<std::expected<std::optional<Bytes>, quic::StreamError>> read_chunk(
      std::size_t max);
  std::int64_t id() const { return stream_.id(); }
  quic::RecvStream& stream() { return stream_; }
  // Reads (and records) to the end of the stream.
  asio::awaitable<void> drain();

 private:
  std::shared_ptr<Session> session_;
  quic::RecvStream stream_;
};

using H3FrameReader = h3::FrameReader<RecordedStream>;

// What the h3 mode sends on connections made from now on.
struct H3Config {
  h3::Settings settings = h3::Settings::client();
  // When set: the bytes sent on the control stream after the stream type, in place of the
  // SETTINGS frame (e.g. a DATA frame first, or a SETTINGS frame with a repeated identifier).
  std::optional<std::string> control_raw;
  bool qpack_streams = true;
};

// Server-wide state of the h3 mode. Command:
//   {"cmd": "h3_settings", "settings": {"h3_datagram": 0, ...}}  fields of Settings by name;
//       those not given keep the default (the client's values), a 0 leaves one out;
//   {"cmd": "h3_settings", "raw": "<hex>"}   control stream bytes after the type;
//   {"cmd": "h3_settings", "qpack_streams": false};   {"cmd": "h3_settings", "reset": true}.
class H3Mode : public ModeState {
 public:
  asio::awaitable<std::optional<json>> on_control(ServerContext& ctx, const json& cmd) override;
  const H3Config& config() const { return config_; }

 private:
  H3Config config_;
};

// One request: its HEADERS, the response side, and the reader standing after the HEADERS.
struct H3Request {
  std::int64_t stream_id = 0;
  h3::FieldSection headers;
  quic::SendStream send;
  H3FrameReader reader;
};

class H3Handler : public ConnectionHandler {
 public:
  explicit H3Handler(H3Config config) : config_(std::move(config)) {}

  asio::awaitable<void> on_connected(Session& session) override;
  asio::awaitable<void> on_uni_stream(Session& session, quic::RecvStream stream) override;
  asio::awaitable<void> on_bidi_stream(Session& session, quic::BidiStream stream) override;
  void on_datagram(Session& session, Bytes datagram) override;
  asio::awaitable<std::optional<json>> on_control(Session& session, const json& cmd) override;

  // Writes one HEADERS frame with ":status" and `fields`, then `body` as one DATA frame when
  // it is not empty, then finishes the stream. False when the client stopped the stream.
  static asio::awaitable<bool> respond(quic::SendStream& send, std::string status,
                                       std::vector<std::pair<std::string, std::string>> fields,
                                       std::string body);

 protected:
  // The WebTransport side: a request whose ":method" is CONNECT and that carries ":protocol"
  // (RFC 9220). Answered "501" here.
  virtual asio::awaitable<void> on_extended_connect(Session& session, H3Request request);
  // A WEBTRANSPORT_STREAM signal opening a client bidirectional stream of `session_id`; the
  // reader stands at the stream's first data byte. Stopped and reset here.
  virtual asio::awaitable<void> on_webtransport_bidi(Session& session, std::uint64_t session_id,
                                                     quic::SendStream send, RecordedStream recv);
  // A client WebTransport unidirectional stream (type 0x54) of `session_id`. Drained here.
  virtual asio::awaitable<void> on_webtransport_uni(Session& session, std::uint64_t session_id,
                                                    RecordedStream stream);
  // Any other request: GET and HEAD get "200", others "405".
  virtual asio::awaitable<void> on_request(Session& session, H3Request request);

  void note_error(std::string text);

 private:
  asio::awaitable<void> read_control_stream(std::shared_ptr<Session> session, H3FrameReader reader);
  void record_request(std::int64_t stream, const h3::FieldSection& headers);

  H3Config config_;
  quic::SendStream control_;
  std::vector<quic::SendStream> qpack_streams_;
  bool client_control_seen_ = false;
  json record_ = {{"client_settings", nullptr},
                  {"control_frames", json::array()},
                  {"uni_streams", json::array()},
                  {"requests", json::array()},
                  {"errors", json::array()}};
};

std::unique_ptr<ConnectionHandler> make_h3_handler(ServerContext& ctx);

// Settings as {"name": value} with all eight fields; and back (unknown names refused).
json settings_json(const h3::Settings& s);
[[nodiscard]] std::expected<h3::Settings, std::string> settings_from_json(h3::Settings base,
                                                                          const json& j);

}  // namespace vesk_test_server
