#include <fmt/format.h>

#include <ruvo_common/msgpack/error.hpp>

namespace ruvo_common::msgpack::errors {

ReadError marker_read() { return ReadError(ReadErrorKind::MarkerRead, std::string(kMarkerRead)); }
ReadError data_read() { return ReadError(ReadErrorKind::DataRead, std::string(kDataRead)); }
ReadError type_mismatch() {
  return ReadError(ReadErrorKind::TypeMismatch, std::string(kTypeMismatch));
}
ReadError out_of_range() { return ReadError(ReadErrorKind::OutOfRange, std::string(kOutOfRange)); }
ReadError invalid_type(std::string_view found, std::string_view expected) {
  return ReadError(ReadErrorKind::InvalidType,
                   fmt::format("invalid type: {}, expected {}", found, expected));
}
ReadError invalid_value(std::string_view found, std::string_view expected) {
  return ReadError(ReadErrorKind::InvalidValue,
                   fmt::format("invalid value: {}, expected {}", found, expected));
}
ReadError invalid_length(std::uint64_t length, std::string_view expected) {
  return ReadError(ReadErrorKind::InvalidLength,
                   fmt::format("invalid length {}, expected {}", length, expected));
}
ReadError array_length_mismatch(std::uint64_t expected) {
  return ReadError(ReadErrorKind::LengthMismatch,
                   fmt::format("array had incorrect length, expected {}", expected));
}
ReadError enum_length_mismatch(std::uint64_t length) {
  return ReadError(ReadErrorKind::LengthMismatch,
                   fmt::format("enum map had incorrect length {}, expected 1", length));
}
ReadError unknown_variant(std::string_view name, std::string_view one_of) {
  return ReadError(ReadErrorKind::UnknownVariant,
                   fmt::format("unknown variant `{}`, expected {}", name, one_of));
}
ReadError missing_field(std::string_view name) {
  return ReadError(ReadErrorKind::MissingField, fmt::format("missing field `{}`", name));
}
ReadError duplicate_field(std::string_view name) {
  return ReadError(ReadErrorKind::DuplicateField, fmt::format("duplicate field `{}`", name));
}
ReadError utf8() { return ReadError(ReadErrorKind::Utf8, "invalid UTF-8 in MessagePack string"); }
ReadError depth_limit() { return ReadError(ReadErrorKind::DepthLimit, "depth limit exceeded"); }
ReadError trailing_bytes() { return ReadError(ReadErrorKind::TrailingBytes, "trailing bytes"); }

}  // namespace ruvo_common::msgpack::errors
