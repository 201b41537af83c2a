// Frame: the HTTP/3 frames this system knows (RFC 9114 section 7, plus the WebTransport stream
// signal), their wire codec and FrameError.
//
// Wire layout: type (VarInt), payload length (VarInt), payload; except WEBTRANSPORT_STREAM
// (0x41), which is the type followed by the session id and nothing else: every later byte of
// the stream belongs to the WebTransport stream.
//
// Decoding one frame from a buffer_chain::Cursor (no I/O; "available" is what the cursor held;
// the caller advances its chain by the cursor's consumed() once a frame came out):
//   type or length cut short            -> Incomplete(available + 1)
//   0x41                                -> WebTransportBidiStream(session id)
//   payload cut short                   -> Incomplete(size of the whole frame)
//   0x00 DATA                           -> Data(payload)
//   0x01 HEADERS                        -> Headers, or FrameError::Headers(QpackError)
//   0x04 SETTINGS                       -> Settings, or FrameError::Settings(SettingsError)
//   reserved (0x21 + 0x1F * N)          -> Reserved(type, payload)
//   any other type                      -> UnknownFrame(type), the cursor past the frame
// Examples: 07 01 00 -> UnknownFrame(7) "unknown frame of type 0x07"; 40 41 00 ->
// WebTransportBidiStream(0).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/buffer_chain.hpp>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/error.hpp>
#include <ruvo_common/h3/field_section.hpp>
#include <ruvo_common/h3/qpack/error.hpp>
#include <ruvo_common/h3/settings.hpp>
#include <ruvo_common/varint.hpp>
#include <string>
#include <variant>
#include <vector>

namespace ruvo_common::h3 {

enum class FrameErrorKind { Settings, Headers, Incomplete, UnknownFrame, TooLarge };

// Texts: Settings "failed parsing settings({})", Headers "failed parsing headers({})" (the inner
// error's text, which is also kept as the cause), Incomplete "not enough data in buffer",
// UnknownFrame "unknown frame of type {:#04x}", TooLarge "frame of type {:#04x} is larger than
// {} bytes" (the FrameReader's refusal to buffer an oversized frame).
class FrameError : public BasicError<FrameErrorKind> {
 public:
  static FrameError settings(const SettingsError& inner);
  static FrameError headers(const qpack::QpackError& inner);
  static FrameError incomplete(std::uint64_t needed);
  static FrameError unknown_frame(std::uint64_t type);
  static FrameError too_large(std::uint64_t type, std::uint64_t limit);

  // Incomplete: the bytes needed. UnknownFrame, TooLarge: the frame type.
  std::uint64_t needed() const { return number_; }
  std::uint64_t frame_type() const { return number_; }
  // E.g. "Incomplete(7)", "Settings(Repeated)", "UnknownFrame(0x07)".
  std::string debug() const;

 private:
  FrameError(FrameErrorKind kind, std::string text, std::shared_ptr<const ErrorCause> cause,
             std::uint64_t number, std::string inner_kind)
      : BasicError(kind, std::move(text), std::move(cause)),
        number_(number),
        inner_kind_(std::move(inner_kind)) {}
  std::uint64_t number_ = 0;
  std::string inner_kind_;
};

struct Frame {
  struct Data {
    Bytes payload;
    friend bool operator==(const Data&, const Data&) = default;
  };
  using Headers = FieldSection;
  struct Reserved {
    std::uint64_t type = 0;
    Bytes payload;
    friend bool operator==(const Reserved&, const Reserved&) = default;
  };
  struct WebTransportBidiStream {
    VarInt session_id;
    friend bool operator==(const WebTransportBidiStream&, const WebTransportBidiStream&) = default;
  };
  using Value = std::variant<Data, Settings, Headers, Reserved, WebTransportBidiStream>;

  Value value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(value);
  }
  template <class T>
  T& as() {
    return std::get<T>(value);
  }

  // Appends the wire form. Fails only when a type or length is beyond the VarInt range.
  [[nodiscard]] std::expected<void, VarIntBoundsExceeded> encode(
      std::vector<std::uint8_t>& out) const;
  // Decodes one frame; see the table above. On error the cursor position is unspecified
  // except after UnknownFrame, where it stands at the next frame.
  [[nodiscard]] static std::expected<Frame, FrameError> decode(buffer_chain::Cursor& cursor);

  // A short form for logs that carries no field values (they may hold credentials):
  // "Data { len: 3 }", "Settings(Settings { ... })", "Headers { pseudo: [\":status\"],
  // fields: 0 }", "Reserved { type: 0x21, len: 0 }", "WebTransportBidiStream(0)".
  std::string debug() const;

  friend bool operator==(const Frame&, const Frame&) = default;
};

using FrameResult = std::expected<Frame, FrameError>;

// Reads one VarInt; nothing (and the cursor unmoved) when it is cut short.
std::optional<std::uint64_t> read_varint(buffer_chain::Cursor& cursor);

}  // namespace ruvo_common::h3
