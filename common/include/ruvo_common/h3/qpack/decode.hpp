// The QPACK decoder of this system: static-table references and literals (plain or Huffman
// coded). Anything that needs the dynamic table (a Required Insert Count other than 0, dynamic
// or post-base references) is NotSupported, since this system announces a table capacity of 0.
//
// Decoding a field section (the payload of a HEADERS frame):
//   shorter than 2 bytes                         -> UnexpectedEnd
//   Required Insert Count byte not 0             -> NotSupported (the Delta Base byte is ignored)
//   then each field line, first error wins:
//     value byte outside tab, 0x20-0x7E, 0x80-0xFF -> InvalidHeaderValue (checked before the name)
//     ":" name not one of the six pseudo-headers   -> Malformed
//     a pseudo-header given twice                  -> RepeatedPseudoHeader
//     regular name not a lower-case token          -> InvalidHeaderName
//     more than HeaderMap::kMaxFields regular fields -> Malformed
// No order between pseudo-headers and regular fields is imposed, and none is required here.
// Example: 00 00 5F 15 86 A8 EB 10 64 9C BF -> ("cache-control", "no-cache").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/h3/field_section.hpp>
#include <ruvo_common/h3/qpack/error.hpp>
#include <span>
#include <string>
#include <utility>

namespace ruvo_common::h3::qpack {

// A read position over a section's bytes.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  std::uint8_t take() { return data_[pos_++]; }
  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Reads a prefix integer whose first byte, already taken, is `first`. At most 9 continuation
// bytes (Malformed beyond); UnexpectedEnd when the bytes run out.
[[nodiscard]] std::expected<std::uint64_t, QpackError> decode_prefix_int(std::uint8_t first,
                                                                         unsigned prefix_bits,
                                                                         Reader& reader);

// Reads a string literal whose first byte, already taken, is `first`: length as an N-bit
// prefix integer, Huffman-coded when bit N of `first` is set.
[[nodiscard]] std::expected<std::string, QpackError> decode_string(std::uint8_t first,
                                                                   unsigned prefix_bits,
                                                                   Reader& reader);

// Yields the (name, value) of each field line, an error, or the end (nothing).
class HeadersDecoder {
 public:
  explicit HeadersDecoder(Reader& reader) : reader_(reader) {}
  std::optional<std::expected<std::pair<std::string, std::string>, QpackError>> next();

 private:
  Reader& reader_;
};

// Decodes a whole field section.
[[nodiscard]] std::expected<FieldSection, QpackError> decode_field_section(
    std::span<const std::uint8_t> section);

// The field rules: a value is tab, 0x20-0x7E or 0x80-0xFF; a regular name is a non-empty
// RFC 9110 token without upper-case letters.
bool is_valid_field_value(std::string_view value);
bool is_valid_field_name(std::string_view name);

}  // namespace ruvo_common::h3::qpack
