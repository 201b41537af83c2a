/*
 * Decodes a QPACK field section that uses only the static table. decode_field_section checks the
 * two-byte prefix, then pulls field lines one at a time from HeadersDecoder::next, which reads the
 * representation byte and calls decode_prefix_int and decode_string on one shared Reader. Every
 * value is checked; each pseudo-header fills its PseudoHeaders slot once, and any other name must
 * be a lowercase token before it enters the HeaderMap. Dynamic-table and post-base forms are
 * reported as NotSupported. Errors carry a fixed text, and the two validation kinds also carry a
 * cause that names the refused byte.
 */
#include <fmt/format.h>

#include <ruvo_common/h3/qpack/decode.hpp>
#include <ruvo_common/h3/qpack/huffman.hpp>
#include <ruvo_common/h3/qpack/static_table.hpp>

namespace ruvo_common::h3::qpack {

const char* kind_name(QpackErrorKind kind) {
  switch (kind) {
    case QpackErrorKind::Malformed:
      return "Malformed";
    case QpackErrorKind::UnexpectedEnd:
      return "UnexpectedEnd";
    case QpackErrorKind::NotSupported:
      return "NotSupported";
    case QpackErrorKind::RepeatedPseudoHeader:
      return "RepeatedPseudoHeader";
    case QpackErrorKind::InvalidHeaderName:
      return "InvalidHeaderName";
    case QpackErrorKind::InvalidHeaderValue:
      return "InvalidHeaderValue";
  }
  return "Unknown";
}

// Only the two validation kinds attach cause_text; for every other kind it is dropped.
QpackError qpack_error(QpackErrorKind kind, std::string cause_text) {
  switch (kind) {
    case QpackErrorKind::Malformed:
      return QpackError(kind, "malformed");
    case QpackErrorKind::UnexpectedEnd:
      return QpackError(kind, "unexpected end");
    case QpackErrorKind::NotSupported:
      return QpackError(kind, "not supported");
    case QpackErrorKind::RepeatedPseudoHeader:
      return QpackError(kind, "repeated pseudo-header");
    case QpackErrorKind::InvalidHeaderName:
      return QpackError(kind, "invalid HTTP header name",
                        std::make_shared<const ErrorCause>(std::move(cause_text)));
    case QpackErrorKind::InvalidHeaderValue:
      return QpackError(kind, "failed to parse header value",
                        std::make_shared<const ErrorCause>(std::move(cause_text)));
  }
  // Reached only for a value outside the enum's named kinds.
  return QpackError(QpackErrorKind::Malformed, "malformed");
}

namespace {

std::unexpected<QpackError> fail(QpackErrorKind kind, std::string cause = {}) {
  return std::unexpected(qpack_error(kind, std::move(cause)));
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Accepts horizontal tab and every byte from 0x20 up except DEL, so bytes of 0x80 and above pass.
bool is_value_byte(unsigned char c) { return c == 0x09 || (c >= 0x20 && c != 0x7F); }
// Uppercase letters are refused, so field names must arrive in lowercase.
bool is_name_byte(unsigned char c) { return is_token_char(c) && !(c >= 'A' && c <= 'Z'); }

// The first byte of `s` that `ok` refuses (0 when there is none).
unsigned first_invalid(std::string_view s, bool (*ok)(unsigned char)) {
  for (unsigned char c : s) {
    if (!ok(c)) return c;
  }
  return 0;
}

}  // namespace

bool is_valid_field_value(std::string_view value) {
  for (unsigned char c : value) {
    if (!is_value_byte(c)) return false;
  }
  return true;
}

bool is_valid_field_name(std::string_view name) {
  // An empty name is never valid; decode_field_section gives it its own cause text.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_name_byte(c)) return false;
  }
  return true;
}

[[nodiscard]] std::expected<std::uint64_t, QpackError> decode_prefix_int(std::uint8_t first,
                                                                         unsigned prefix_bits,
                                                                         Reader& reader) {
  // Example from the standard's integer scheme with 5 prefix bits: max_prefix is 31, so a prefix
  // of 01010 yields 10 at once, while 11111 means continuation bytes follow, and 0x9A, 0x0A then
  // add 26 + 10·128 to make 1337.
  const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
  std::uint64_t value = first & max_prefix;
  if (value < max_prefix) return value;
  // Nine groups of 7 bits reach 2^63; with the prefix the sum stays below 2^64.
  for (unsigned shift = 0; shift <= 56; shift += 7) {
    // Input that ends in the middle of an integer is reported as UnexpectedEnd, not Malformed.
    if (reader.empty()) return fail(QpackErrorKind::UnexpectedEnd);
    const std::uint8_t b = reader.take();
    value += std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return value;
  }
  // A ninth continuation byte that still has its high bit set ends here as Malformed.
  return fail(QpackErrorKind::Malformed);
}

[[nodiscard]] std::expected<std::string, QpackError> decode_string(std::uint8_t first,
                                                                   unsigned prefix_bits,
                                                                   Reader& reader) {
  // The Huffman flag sits just above the length prefix, at bit prefix_bits of first; with 7 prefix
  // bits this is 0x80.
  auto length = decode_prefix_int(first, prefix_bits, reader);
  if (!length) return std::unexpected(length.error());
  // The length is checked before take, so a length larger than the rest of the input fails instead
  // of reading past the end.
  if (reader.remaining() < *length) return fail(QpackErrorKind::UnexpectedEnd);
  auto bytes = reader.take(static_cast<std::size_t>(*length));
  if (first & (1u << prefix_bits)) {
    auto decoded = huffman_decode(bytes);
    // Any Huffman failure, such as EOS inside the data or bad padding, becomes Malformed.
    if (!decoded) return fail(QpackErrorKind::Malformed);
    return std::move(*decoded);
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::expected<std::pair<std::string, std::string>, QpackError>>
HeadersDecoder::next() {
  using Line = std::pair<std::string, std::string>;
  using Result = std::expected<Line, QpackError>;
  // The end of input ends the sequence; each successful call consumes one whole field line.
  if (reader_.empty()) return std::nullopt;
  const std::uint8_t b = reader_.take();
  const StaticTable& table = static_table();

  // For an indexed line, bit 0x40 marks a static reference; only static references are accepted,
  // and the index must lie inside the table.
  if (b & 0x80) {  // Indexed Field Line
    auto index = decode_prefix_int(b, 6, reader_);
    if (!index) return Result(std::unexpected(index.error()));
    if ((b & 0x40) == 0) return Result(fail(QpackErrorKind::NotSupported));
    if (*index >= table.size()) return Result(fail(QpackErrorKind::Malformed));
    const StaticEntry& e = table[*index];
    return Result(Line(std::string(e.name), std::string(e.value)));
  }
  if ((b & 0xF0) == 0x10) {  // Indexed Field Line with Post-Base Index
    return Result(fail(QpackErrorKind::NotSupported));
  }
  // For a name reference, bit 0x10 marks the static table, the 4-bit index names the entry, and
  // the value string follows with its own Huffman bit at 0x80.
  if (b & 0x40) {  // Literal Field Line with Name Reference
    if ((b & 0x10) == 0) return Result(fail(QpackErrorKind::NotSupported));
    auto index = decode_prefix_int(b, 4, reader_);
    if (!index) return Result(std::unexpected(index.error()));
    if (*index >= table.size()) return Result(fail(QpackErrorKind::Malformed));
    if (reader_.empty()) return Result(fail(QpackErrorKind::UnexpectedEnd));
    auto value = decode_string(reader_.take(), 7, reader_);
    if (!value) return Result(std::unexpected(value.error()));
    return Result(Line(std::string(table[*index].name), std::move(*value)));
  }
  // For a literal name, the name length uses a 3-bit prefix with its Huffman flag at 0x08, and the
  // value string follows.
  if (b & 0x20) {  // Literal Field Line with Literal Name
    auto name = decode_string(b, 3, reader_);
    if (!name) return Result(std::unexpected(name.error()));
    if (reader_.empty()) return Result(fail(QpackErrorKind::UnexpectedEnd));
    auto value = decode_string(reader_.take(), 7, reader_);
    if (!value) return Result(std::unexpected(value.error()));
    return Result(Line(std::move(*name), std::move(*value)));
  }
  // Literal Field Line with Post-Base Name Reference
  return Result(fail(QpackErrorKind::NotSupported));
}

[[nodiscard]] std::expected<FieldSection, QpackError> decode_field_section(
    std::span<const std::uint8_t> section) {
  // The prefix needs at least two bytes: the Required Insert Count and the Delta Base.
  if (section.size() < 2) return fail(QpackErrorKind::UnexpectedEnd);
  Reader reader(section);
  // A non-zero Required Insert Count would need a dynamic table.
  if (reader.take() != 0) return fail(QpackErrorKind::NotSupported);
  reader.take();  // Delta Base: meaningless without a dynamic table

  FieldSection out;
  HeadersDecoder lines(reader);
  // Decoding stops at the first error, and the lines already placed in out are discarded with it.
  while (auto line = lines.next()) {
    if (!*line) return std::unexpected(line->error());
    auto& [name, value] = **line;
    // Values are checked on every line, pseudo-headers included, before the name decides where the
    // line goes.
    if (!is_valid_field_value(value)) {
      return fail(QpackErrorKind::InvalidHeaderValue,
                  fmt::format("byte 0x{:02x} is not allowed in a header value",
                              first_invalid(value, is_value_byte)));
    }
    // Any name that starts with ':' is a pseudo-header; an unknown one is Malformed, and a second
    // copy of a known one is RepeatedPseudoHeader.
    if (!name.empty() && name.front() == ':') {
      std::optional<std::string>* field = out.pseudo.field(name);
      if (field == nullptr) return fail(QpackErrorKind::Malformed);
      if (field->has_value()) return fail(QpackErrorKind::RepeatedPseudoHeader);
      *field = std::move(value);
      continue;
    }
    if (!is_valid_field_name(name)) {
      return fail(QpackErrorKind::InvalidHeaderName,
                  name.empty() ? std::string("empty header name")
                               : fmt::format("byte 0x{:02x} is not allowed in a header name",
                                             first_invalid(name, is_name_byte)));
    }
    // The HeaderMap cap turns an overlong list of headers into Malformed.
    if (!out.headers.add(std::move(name), std::move(value))) {
      return fail(QpackErrorKind::Malformed);
    }
  }
  return out;
}

}  // namespace ruvo_common::h3::qpack
