/*
 * Encodes and decodes HTTP/3 frames, each a varint type and varint length followed by the payload.
 * Frame is a variant of Data, Settings, Headers, Reserved and WebTransportBidiStream, and encode
 * and decode switch over it. Headers travel as a QPACK field section. decode reports a short
 * buffer as Incomplete with the byte count needed, so the caller can wait for more. FrameError
 * keeps a kind, text, optional cause, a number and an inner kind name, and debug prints from
 * these.
 */
#include <fmt/format.h>

#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/frame.hpp>
#include <ruvo_common/h3/qpack/decode.hpp>
#include <ruvo_common/h3/qpack/encode.hpp>

namespace ruvo_common::h3 {

FrameError FrameError::settings(const SettingsError& inner) {
  return FrameError(FrameErrorKind::Settings,
                    fmt::format("failed parsing settings({})", inner.text()), inner.as_cause(), 0,
                    inner.kind() == SettingsErrorKind::Invalid ? "Invalid" : "Repeated");
}

FrameError FrameError::headers(const qpack::QpackError& inner) {
  return FrameError(FrameErrorKind::Headers,
                    fmt::format("failed parsing headers({})", inner.text()), inner.as_cause(), 0,
                    qpack::kind_name(inner.kind()));
}

FrameError FrameError::incomplete(std::uint64_t needed) {
  return FrameError(FrameErrorKind::Incomplete, "not enough data in buffer", {}, needed, {});
}

FrameError FrameError::unknown_frame(std::uint64_t type) {
  // The type is kept as the number so that debug can print it without parsing the text.
  return FrameError(FrameErrorKind::UnknownFrame,
                    fmt::format("unknown frame of type {:#04x}", type), {}, type, {});
}

FrameError FrameError::too_large(std::uint64_t type, std::uint64_t limit) {
  return FrameError(FrameErrorKind::TooLarge,
                    fmt::format("frame of type {:#04x} is larger than {} bytes", type, limit), {},
                    type, {});
}

std::string FrameError::debug() const {
  switch (kind()) {
    case FrameErrorKind::Settings:
      return fmt::format("Settings({})", inner_kind_);
    case FrameErrorKind::Headers:
      return fmt::format("Headers({})", inner_kind_);
    case FrameErrorKind::Incomplete:
      return fmt::format("Incomplete({})", number_);
    case FrameErrorKind::UnknownFrame:
      return fmt::format("UnknownFrame({:#04x})", number_);
    case FrameErrorKind::TooLarge:
      return fmt::format("TooLarge({:#04x})", number_);
  }
  return "FrameError";
}

// Returns nullopt without consuming anything when the varint is cut short. For bytes 0x40 0x25,
// the first byte announces 2 bytes and the value is 0x25.
std::optional<std::uint64_t> read_varint(buffer_chain::Cursor& cursor) {
  if (cursor.remaining() < 1) return std::nullopt;
  const std::size_t n = VarInt::length_from_first_byte(cursor.chunk()[0]);
  if (cursor.remaining() < n) return std::nullopt;
  std::uint64_t value = cursor.get_u8() & 0x3F;
  for (std::size_t i = 1; i < n; ++i) value = (value << 8) | cursor.get_u8();
  return value;
}

namespace {

[[nodiscard]] std::expected<void, VarIntBoundsExceeded> put(std::uint64_t n,
                                                            std::vector<std::uint8_t>& out) {
  auto v = VarInt::from(n);
  if (!v) return std::unexpected(v.error());
  v->encode(out);
  return {};
}

// If the type or length is out of VarInt range, out is cut back to mark, so no partial header is
// left behind.
[[nodiscard]] std::expected<void, VarIntBoundsExceeded> put_frame(
    std::uint64_t type, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  const std::size_t mark = out.size();
  auto r = put(type, out);
  if (r) r = put(payload.size(), out);
  if (!r) {
    out.resize(mark);
    return r;
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

}  // namespace

// The WebTransport stream header has no length and no payload: the session id follows the type
// directly, and encoding it cannot fail.
std::expected<void, VarIntBoundsExceeded> Frame::encode(std::vector<std::uint8_t>& out) const {
  return std::visit(
      [&](const auto& f) -> std::expected<void, VarIntBoundsExceeded> {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Data>) {
          return put_frame(number(FrameType::DATA), f.payload.span(), out);
        } else if constexpr (std::is_same_v<T, Settings>) {
          std::vector<std::uint8_t> payload;
          payload.reserve(f.size());
          f.encode(payload);
          return put_frame(number(FrameType::SETTINGS), payload, out);
        } else if constexpr (std::is_same_v<T, Headers>) {
          std::vector<qpack::Field> fields;
          fields.reserve(PseudoHeaders::kCount + f.headers.size());
          // Pseudo-headers go before the regular fields, as an HTTP/3 field section requires.
          for (auto [name, value] : f.pseudo) fields.push_back({name, value});
          for (const auto& [name, value] : f.headers) fields.push_back({name, value});
          std::vector<std::uint8_t> section;
          qpack::encode_headers(fields, section);
          return put_frame(number(FrameType::HEADERS), section, out);
        } else if constexpr (std::is_same_v<T, Reserved>) {
          return put_frame(f.type, f.payload.span(), out);
        } else {
          to_varint(FrameType::WEBTRANSPORT_STREAM).encode(out);
          f.session_id.encode(out);
          return {};
        }
      },
      value);
}

std::expected<Frame, FrameError> Frame::decode(buffer_chain::Cursor& cursor) {
  // The byte count is taken before reading, so a truncated header asks for one byte more than was
  // buffered. One byte of a 2-byte type gives 2.
  const std::uint64_t available = cursor.remaining();
  auto type = read_varint(cursor);
  if (!type) return std::unexpected(FrameError::incomplete(available + 1));
  auto length = read_varint(cursor);
  if (!length) return std::unexpected(FrameError::incomplete(available + 1));

  // The second varint here is the session id, not a length, so the frame is complete with nothing
  // after it.
  if (*type == number(FrameType::WEBTRANSPORT_STREAM)) {
    return Frame{WebTransportBidiStream{VarInt::from_checked(*length)}};
  }
  if (cursor.remaining() < *length) {
    // The count is the whole frame: header bytes consumed plus the payload length. A 2-byte header
    // with length 10 gives 12.
    return std::unexpected(FrameError::incomplete(cursor.consumed() + *length));
  }
  const auto n = static_cast<std::size_t>(*length);  // fits: at most what is buffered

  switch (*type) {
    case number(FrameType::DATA):
      return Frame{Data{cursor.copy_to_bytes(n)}};
    case number(FrameType::HEADERS): {
      const Bytes section = cursor.copy_to_bytes(n);
      auto decoded = qpack::decode_field_section(section.span());
      if (!decoded) return std::unexpected(FrameError::headers(decoded.error()));
      return Frame{std::move(*decoded)};
    }
    case number(FrameType::SETTINGS): {
      const Bytes payload = cursor.copy_to_bytes(n);
      auto decoded = Settings::decode(payload.span());
      if (!decoded) return std::unexpected(FrameError::settings(decoded.error()));
      return Frame{*decoded};
    }
    default:
      break;
  }
  // A reserved type keeps its payload. For an unknown type the payload is skipped, so the cursor
  // stands at the next frame when the error is returned.
  if (is_reserved_frame_type(*type)) return Frame{Reserved{*type, cursor.copy_to_bytes(n)}};
  cursor.advance(n);
  return std::unexpected(FrameError::unknown_frame(*type));
}

std::string Frame::debug() const {
  return std::visit(
      [](const auto& f) -> std::string {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Data>) {
          return fmt::format("Data {{ len: {} }}", f.payload.size());
        } else if constexpr (std::is_same_v<T, Settings>) {
          return fmt::format("Settings({})", f.debug());
        } else if constexpr (std::is_same_v<T, Headers>) {
          std::string names;
          // Only pseudo-header names and a field count are printed, so header values never reach
          // the logs.
          for (auto [name, value] : f.pseudo) {
            names += names.empty() ? "" : ", ";
            names += fmt::format("\"{}\"", name);
          }
          return fmt::format("Headers {{ pseudo: [{}], fields: {} }}", names, f.headers.size());
        } else if constexpr (std::is_same_v<T, Reserved>) {
          return fmt::format("Reserved {{ type: {:#04x}, len: {} }}", f.type, f.payload.size());
        } else {
          return fmt::format("WebTransportBidiStream({})", f.session_id.value());
        }
      },
      value);
}

}  // namespace ruvo_common::h3
