// The HPACK Huffman code (RFC 7541 Appendix B), which QPACK uses for string literals. This
// system never Huffman-codes what it sends but accepts Huffman-coded literals from peers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ruvo_common::h3::qpack {

struct HuffmanCode {
  std::uint32_t bits;   // the code, right-aligned
  std::uint8_t length;  // in bits, 5 to 30
};
// The code of symbol 0..255, or 256 for EOS.
HuffmanCode huffman_code(unsigned symbol);

// Decodes a whole Huffman-coded string. Nothing when the input is invalid: an EOS code inside
// the data, or padding that is 8 bits or longer or not all 1 bits.
std::optional<std::string> huffman_decode(std::span<const std::uint8_t> data);

// Appends the Huffman coding of `text`, padded with 1 bits to a whole byte.
void huffman_encode(std::span<const std::uint8_t> text, std::vector<std::uint8_t>& out);

}  // namespace ruvo_common::h3::qpack
