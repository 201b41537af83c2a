// The QPACK encoder of this system: static table only, literals never Huffman-coded, so it
// needs no encoder stream and no state. A section is the prefix 00 00 (Required Insert Count 0,
// Delta Base 0) followed by one field line per field:
//   full static match i     -> Indexed Field Line (0xC0 | i, or 0xFF and i - 63)
//   name match i            -> Literal with static Name Reference (0x50 | i, or 0x5F and i - 15),
//                              then the value (7-bit length prefix)
//   no match                -> Literal with Literal Name (3-bit prefix, flags 0x20), then value
// Example: (":method", "CONNECT") is CF; (":status", "501") is 5F 09 03 35 30 31.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ruvo_common/h3/qpack/static_table.hpp>
#include <span>
#include <string_view>
#include <vector>

namespace ruvo_common::h3::qpack {

struct Field {
  std::string_view name;
  std::string_view value;
};

// Appends a complete field section for `fields`, in their order.
void encode_headers(std::span<const Field> fields, std::vector<std::uint8_t>& out);

struct SearchResult {
  enum class Kind { None, Name, Full };
  Kind kind = Kind::None;
  std::size_t index = 0;
};
// The first entry matching name and value exactly (case matters) is a full match; otherwise the
// first entry with that name is a name match.
SearchResult search(std::string_view name, std::string_view value, const StaticTable& table);

// Appends a prefix integer (RFC 7541 section 5.1) with an N-bit prefix under `flags`.
void encode_prefix_int(std::uint8_t flags, unsigned prefix_bits, std::uint64_t value,
                       std::vector<std::uint8_t>& out);
// Appends a string literal: its length as an N-bit prefix integer under `flags` (bit N, the
// Huffman flag, cleared), then the bytes.
void encode_string(std::uint8_t flags, unsigned prefix_bits, std::string_view s,
                   std::vector<std::uint8_t>& out);

}  // namespace ruvo_common::h3::qpack
