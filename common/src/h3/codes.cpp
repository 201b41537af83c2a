/*
 * Converts between wire numbers and the HTTP/3 enums. stream_type_from accepts only the five
 * listed stream type numbers and reports any other as NoDiscriminant, with the number in the text.
 * name gives the printable name of each H3ErrorCode.
 */
#include <fmt/format.h>

#include <ruvo_common/h3/codes.hpp>

namespace ruvo_common::h3 {

[[nodiscard]] std::expected<StreamType, StreamTypeError> stream_type_from(std::uint64_t number) {
  switch (number) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x54:
      // The accepted numbers are cast straight to StreamType, so each must equal its enumerator's
      // value.
      return static_cast<StreamType>(number);
    default:
      return std::unexpected(StreamTypeError(
          StreamTypeErrorKind::NoDiscriminant,
          fmt::format("No discriminant in enum `StreamType` matches the value `{}`", number)));
  }
}

std::string_view name(H3ErrorCode code) {
  switch (code) {
    case H3ErrorCode::H3_NO_ERROR:
      return "H3_NO_ERROR";
    case H3ErrorCode::H3_GENERAL_PROTOCOL_ERROR:
      return "H3_GENERAL_PROTOCOL_ERROR";
    case H3ErrorCode::H3_INTERNAL_ERROR:
      return "H3_INTERNAL_ERROR";
    case H3ErrorCode::H3_STREAM_CREATION_ERROR:
      return "H3_STREAM_CREATION_ERROR";
    case H3ErrorCode::H3_CLOSED_CRITICAL_STREAM:
      return "H3_CLOSED_CRITICAL_STREAM";
    case H3ErrorCode::H3_FRAME_UNEXPECTED:
      return "H3_FRAME_UNEXPECTED";
    case H3ErrorCode::H3_FRAME_ERROR:
      return "H3_FRAME_ERROR";
    case H3ErrorCode::H3_SETTINGS_ERROR:
      return "H3_SETTINGS_ERROR";
    case H3ErrorCode::H3_MISSING_SETTINGS:
      return "H3_MISSING_SETTINGS";
    case H3ErrorCode::H3_REQUEST_REJECTED:
      return "H3_REQUEST_REJECTED";
    case H3ErrorCode::H3_REQUEST_INCOMPLETE:
      return "H3_REQUEST_INCOMPLETE";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from a wire number.
  return "H3_UNKNOWN";
}

}  // namespace ruvo_common::h3
