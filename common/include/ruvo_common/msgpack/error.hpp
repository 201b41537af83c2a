// ReadError: every failure of the MessagePack readers (the value reader, the record reader and
// the low-level typed reads the datagram format uses). One kind per cause; the texts are fixed
// per kind, with the details filled in (see the factories below).
#pragma once

#include <cstdint>
#include <ruvo_common/error.hpp>
#include <string>
#include <string_view>

namespace ruvo_common::msgpack {

enum class ReadErrorKind {
  MarkerRead,      // "failed to read MessagePack marker": nothing left where a value starts
  DataRead,        // "failed to read MessagePack data": a value cut off, or marker 0xC1
  TypeMismatch,    // "the type decoded isn't match with the expected one" (marker mismatch)
  OutOfRange,      // "out of range integral type conversion attempted"
  InvalidType,     // "invalid type: {found}, expected {expected}"
  InvalidValue,    // "invalid value: {found}, expected {expected}"
  InvalidLength,   // "invalid length {n}, expected {expected}"
  LengthMismatch,  // "array had incorrect length, expected {n}" / enum map of the wrong size
  UnknownVariant,  // "unknown variant `{}`, expected {}"
  MissingField,    // "missing field `{}`"
  DuplicateField,  // "duplicate field `{}`"
  Utf8,            // "invalid UTF-8 in MessagePack string"
  DepthLimit,      // "depth limit exceeded"
  TrailingBytes,   // "trailing bytes"
};

using ReadError = BasicError<ReadErrorKind>;

namespace errors {

inline constexpr std::string_view kMarkerRead = "failed to read MessagePack marker";
inline constexpr std::string_view kDataRead = "failed to read MessagePack data";
inline constexpr std::string_view kTypeMismatch =
    "the type decoded isn't match with the expected one";
inline constexpr std::string_view kOutOfRange = "out of range integral type conversion attempted";

ReadError marker_read();
ReadError data_read();
ReadError type_mismatch();
ReadError out_of_range();
// "invalid type: {found}, expected {expected}", e.g. found "integer `5`", expected "a string".
ReadError invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}".
ReadError invalid_value(std::string_view found, std::string_view expected);
// "invalid length {length}, expected {expected}".
ReadError invalid_length(std::uint64_t length, std::string_view expected);
// "array had incorrect length, expected {expected}": an array record with too many elements.
ReadError array_length_mismatch(std::uint64_t expected);
// "enum map had incorrect length {length}, expected 1": an enumeration map of another size.
ReadError enum_length_mismatch(std::uint64_t length);
// "unknown variant `{name}`, expected {one_of}" where one_of reads "`A`", "`A` or `B`" or
// "one of `A`, `B`, `C`" (see one_of below).
ReadError unknown_variant(std::string_view name, std::string_view one_of);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
ReadError utf8();
ReadError depth_limit();
ReadError trailing_bytes();

}  // namespace errors
}  // namespace ruvo_common::msgpack
