// The numbers HTTP/3 names things with: frame types, unidirectional stream types and the
// application error codes of RFC 9114 that close connections and stop or reset streams. Each
// converts to a VarInt by its number; all numbers are in range.
#pragma once

#include <cstdint>
#include <expected>
#include <ruvo_common/error.hpp>
#include <ruvo_common/varint.hpp>
#include <string_view>

namespace ruvo_common::h3 {

// The frame types this system knows; push, GOAWAY and the rest of RFC 9114 are not used.
enum class FrameType : std::uint64_t {
  DATA = 0x00,
  HEADERS = 0x01,
  SETTINGS = 0x04,
  WEBTRANSPORT_STREAM = 0x41,
};

// RFC 9114 section 7.2.8: 0x21 + 0x1F * N.
constexpr bool is_reserved_frame_type(std::uint64_t type) {
  return type >= 0x21 && (type - 0x21) % 0x1F == 0;
}

// The first integer of a unidirectional stream.
enum class StreamType : std::uint64_t {
  Control = 0x00,
  Push = 0x01,
  QpackEncoder = 0x02,
  QpackDecoder = 0x03,
  WebTransportUni = 0x54,
};

enum class StreamTypeErrorKind { NoDiscriminant };
// "No discriminant in enum `StreamType` matches the value `{}`" (the number in decimal).
using StreamTypeError = BasicError<StreamTypeErrorKind>;
[[nodiscard]] std::expected<StreamType, StreamTypeError> stream_type_from(std::uint64_t number);

enum class H3ErrorCode : std::uint64_t {
  H3_NO_ERROR = 0x100,
  H3_GENERAL_PROTOCOL_ERROR = 0x101,
  H3_INTERNAL_ERROR = 0x102,
  H3_STREAM_CREATION_ERROR = 0x103,
  H3_CLOSED_CRITICAL_STREAM = 0x104,
  H3_FRAME_UNEXPECTED = 0x105,
  H3_FRAME_ERROR = 0x106,
  H3_SETTINGS_ERROR = 0x109,
  H3_MISSING_SETTINGS = 0x10A,
  H3_REQUEST_REJECTED = 0x10B,
  H3_REQUEST_INCOMPLETE = 0x10D,
};

// The RFC 9114 name, e.g. "H3_FRAME_ERROR".
std::string_view name(H3ErrorCode code);

constexpr std::uint64_t number(FrameType t) { return static_cast<std::uint64_t>(t); }
constexpr std::uint64_t number(StreamType t) { return static_cast<std::uint64_t>(t); }
constexpr std::uint64_t number(H3ErrorCode c) { return static_cast<std::uint64_t>(c); }
inline VarInt to_varint(FrameType t) { return VarInt::from_checked(number(t)); }
inline VarInt to_varint(StreamType t) { return VarInt::from_checked(number(t)); }
inline VarInt to_varint(H3ErrorCode c) { return VarInt::from_checked(number(c)); }

}  // namespace ruvo_common::h3
