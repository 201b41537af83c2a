// The HPACK code is canonical: codes are assigned in order of length, and within one length in
// order of symbol. So the code lengths alone define it, and decoding needs per length only the
// first code, the number of codes and where their symbols start.
#include <array>
#include <ruvo_common/h3/qpack/huffman.hpp>
#include <stdexcept>

namespace ruvo_common::h3::qpack {
namespace {

constexpr unsigned kSymbols = 257;  // 0..255 and EOS
constexpr unsigned kEos = 256;
constexpr unsigned kMaxLength = 30;

// Code length of each symbol, RFC 7541 Appendix B.
constexpr std::array<std::uint8_t, kSymbols> kLengths{
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  // 0x00
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  // 0x10
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   // 0x20  !"#$%&'()*+,-./
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  // 0x30 0-9:;<=>?
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   // 0x40 @A-O
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   // 0x50 P-Z[\]^_
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   // 0x60 `a-o
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  // 0x70 p-z{|}~
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  // 0x80
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  // 0x90
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  // 0xA0
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  // 0xB0
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  // 0xC0
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  // 0xD0
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  // 0xE0
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  // 0xF0
    30,                                                              // EOS
};

struct Tables {
  std::array<HuffmanCode, kSymbols> codes{};
  // Per length: first code, number of codes, index of its first symbol in `sorted`.
  std::array<std::uint32_t, kMaxLength + 1> first{};
  std::array<std::uint32_t, kMaxLength + 1> count{};
  std::array<std::uint32_t, kMaxLength + 1> offset{};
  std::array<std::uint16_t, kSymbols> sorted{};
};

Tables build_tables() {
  Tables t;
  for (unsigned s = 0; s < kSymbols; ++s) ++t.count[kLengths[s]];
  std::uint32_t code = 0;
  std::uint32_t at = 0;
  for (unsigned len = 1; len <= kMaxLength; ++len) {
    code <<= 1;
    t.first[len] = code;
    t.offset[len] = at;
    std::uint32_t next = code;
    for (unsigned s = 0; s < kSymbols; ++s) {
      if (kLengths[s] != len) continue;
      t.codes[s] = HuffmanCode{next++, static_cast<std::uint8_t>(len)};
      t.sorted[at++] = static_cast<std::uint16_t>(s);
    }
    code = next;
  }
  return t;
}

const Tables& tables() {
  static const Tables t = build_tables();
  return t;
}

}  // namespace

HuffmanCode huffman_code(unsigned symbol) {
  if (symbol >= kSymbols) throw std::out_of_range("huffman symbol");
  return tables().codes[symbol];
}

std::optional<std::string> huffman_decode(std::span<const std::uint8_t> data) {
  const Tables& t = tables();
  std::string out;
  out.reserve(data.size() * 8 / 5);
  std::uint32_t code = 0;
  unsigned len = 0;
  bool all_ones = true;  // the bits of the pending, unfinished code
  for (std::uint8_t byte : data) {
    for (int bit = 7; bit >= 0; --bit) {
      const std::uint32_t b = (byte >> bit) & 1u;
      code = (code << 1) | b;
      all_ones = all_ones && b == 1;
      ++len;
      if (code - t.first[len] < t.count[len]) {
        const unsigned symbol = t.sorted[t.offset[len] + (code - t.first[len])];
        if (symbol == kEos) return std::nullopt;
        out.push_back(static_cast<char>(symbol));
        code = 0;
        len = 0;
        all_ones = true;
      } else if (len >= kMaxLength) {
        return std::nullopt;  // cannot happen with a complete code; kept as a guard
      }
    }
  }
  // What is left is padding: a prefix of EOS (all 1 bits) shorter than a byte.
  if (len > 7 || !all_ones) return std::nullopt;
  return out;
}

void huffman_encode(std::span<const std::uint8_t> text, std::vector<std::uint8_t>& out) {
  const Tables& t = tables();
  std::uint64_t acc = 0;
  unsigned bits = 0;
  for (std::uint8_t c : text) {
    const HuffmanCode hc = t.codes[c];
    acc = (acc << hc.length) | hc.bits;
    bits += hc.length;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
    acc &= (std::uint64_t{1} << bits) - 1;
  }
  if (bits > 0) {
    const unsigned pad = 8 - bits;
    out.push_back(static_cast<std::uint8_t>((acc << pad) | ((1u << pad) - 1)));
  }
}

}  // namespace ruvo_common::h3::qpack
