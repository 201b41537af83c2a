/*
 * Encodes a field section with the static table only, as the decoder expects: a zero prefix, then
 * for each field a full static reference, a name reference with a literal value, or a literal name
 * and value. Strings are written raw with the Huffman flag cleared, and integers use the same
 * prefix scheme that decode_prefix_int reads.
 */
#include <ruvo_common/h3/qpack/encode.hpp>

namespace ruvo_common::h3::qpack {

void encode_prefix_int(std::uint8_t flags, unsigned prefix_bits, std::uint64_t value,
                       std::vector<std::uint8_t>& out) {
  const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
  if (value < max_prefix) {
    // Example with prefix 6 and flags 0xC0: index 17 fits in the prefix and gives the single byte
    // 0xD1.
    out.push_back(static_cast<std::uint8_t>(flags | value));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(flags | max_prefix));
  // Past the prefix, seven bits go into each byte, lowest group first; 1337 with 5 prefix bits
  // gives 0x1F, 0x9A, 0x0A.
  value -= max_prefix;
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void encode_string(std::uint8_t flags, unsigned prefix_bits, std::string_view s,
                   std::vector<std::uint8_t>& out) {
  // Clears the Huffman bit so that decode_string takes the bytes as they are.
  flags = static_cast<std::uint8_t>(flags & ~(1u << prefix_bits));
  encode_prefix_int(flags, prefix_bits, s.size(), out);
  out.insert(out.end(), s.begin(), s.end());
}

SearchResult search(std::string_view name, std::string_view value, const StaticTable& table) {
  SearchResult result;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].name != name) continue;
    // An exact match wins at once; otherwise the first entry with the same name is kept.
    if (table[i].value == value) return {SearchResult::Kind::Full, i};
    if (result.kind == SearchResult::Kind::None) result = {SearchResult::Kind::Name, i};
  }
  return result;
}

void encode_headers(std::span<const Field> fields, std::vector<std::uint8_t>& out) {
  // The Required Insert Count and the Delta Base are both zero because no dynamic table is used.
  out.push_back(0x00);
  out.push_back(0x00);
  for (const Field& f : fields) {
    const SearchResult found = qpack::search(f.name, f.value, static_table());
    switch (found.kind) {
      case SearchResult::Kind::Full:
        encode_prefix_int(0xC0, 6, found.index, out);
        break;
      case SearchResult::Kind::Name:
        encode_prefix_int(0x50, 4, found.index, out);
        encode_string(0x00, 7, f.value, out);
        break;
      case SearchResult::Kind::None:
        encode_string(0x20, 3, f.name, out);
        encode_string(0x00, 7, f.value, out);
        break;
    }
  }
}

}  // namespace ruvo_common::h3::qpack
