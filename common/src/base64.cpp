/*
 * Encodes bytes to base64 and decodes them back. Config chooses the standard or URL-safe alphabet
 * and whether "=" padding is written and required. Decoding is strict: before converting anything,
 * it checks every symbol, the length, the exact padding count, and that the unused bits of the
 * last symbol are zero.
 */
#include <fmt/format.h>

#include <array>
#include <ruvo_common/base64.hpp>

namespace ruvo_common::base64 {
namespace {

constexpr char kStandardSymbols[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeSymbols[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its 6-bit index in symbols, or to -1 for bytes outside the 64-symbol
// alphabet, which decode refuses.
constexpr std::array<std::int8_t, 256> make_table(const char* symbols) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(symbols[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStandardTable = make_table(kStandardSymbols);
constexpr auto kUrlSafeTable = make_table(kUrlSafeSymbols);

DecodeError invalid_symbol(std::size_t offset, unsigned char byte) {
  return DecodeError(DecodeErrorKind::InvalidSymbol,
                     fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

}  // namespace

std::string encode(std::span<const std::uint8_t> data, Config config) {
  const char* symbols = config.url_safe ? kUrlSafeSymbols : kStandardSymbols;
  std::string out;
  // Four symbols per started group of three bytes, so 5 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, which are cut into four 6-bit indexes. For example, bytes 0x4D
    // 0x61 0x6E give n = 0x4D616E and "TWFu".
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(symbols[n >> 18]);
    out.push_back(symbols[(n >> 12) & 63]);
    out.push_back(symbols[(n >> 6) & 63]);
    out.push_back(symbols[n & 63]);
  }
  std::size_t rest = data.size() - i;
  // One leftover byte fills two symbols (8 bits plus 4 zero bits), and two leftover bytes fill
  // three symbols (16 bits plus 2 zero bits). Padding then completes the group of four.
  if (rest == 1) {
    std::uint32_t n = data[i] << 16;
    out.push_back(symbols[n >> 18]);
    out.push_back(symbols[(n >> 12) & 63]);
    if (config.padded) out.append("==");
  } else if (rest == 2) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(symbols[n >> 18]);
    out.push_back(symbols[(n >> 12) & 63]);
    out.push_back(symbols[(n >> 6) & 63]);
    if (config.padded) out.push_back('=');
  }
  return out;
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text,
                                                                           Config config) {
  const auto& table = config.url_safe ? kUrlSafeTable : kStandardTable;
  // Padding is only looked for at the very end; an "=" anywhere else is a symbol out of place.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  std::size_t padding = text.size() - symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (table[c] < 0) return std::unexpected(invalid_symbol(i, c));
  }
  // A remainder of one symbol holds only 6 bits, too few for a byte, so that length is never
  // valid.
  std::size_t tail = symbols % 4;
  if (tail == 1) {
    return std::unexpected(DecodeError(DecodeErrorKind::InvalidLength,
                                       fmt::format("Invalid input length: {}", symbols)));
  }
  // Padding is required only in padded mode, where 6 symbols (tail 2) need exactly two "=" and 7
  // symbols need one. Unpadded input must have none.
  std::size_t wanted_padding = config.padded ? (4 - tail) % 4 : 0;
  if (padding != wanted_padding) {
    return std::unexpected(DecodeError(DecodeErrorKind::InvalidPadding, "Invalid padding"));
  }
  if (tail != 0) {
    // The last symbol of a partial group carries bits beyond the last byte; they must be zero.
    std::size_t last = symbols - 1;
    auto c = static_cast<unsigned char>(text[last]);
    // Two symbols hold 12 bits for one byte, leaving the low 4 bits of the last symbol unused.
    // Three symbols hold 18 bits for two bytes, leaving 2.
    std::uint8_t stray = static_cast<std::uint8_t>(table[c]) & (tail == 2 ? 0x0F : 0x03);
    if (stray != 0) {
      return std::unexpected(DecodeError(
          DecodeErrorKind::InvalidLastSymbol,
          fmt::format("Invalid last symbol {:#x} ('{}') at offset {}, decoded as {:#010b}.", c,
                      static_cast<char>(c), last, stray)));
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  // Bits gather 6 at a time, and a byte is emitted whenever 8 are ready, keeping only the leftover
  // bits. For example, "TQ" gives 19 and 16, so acc = 1232 after 12 bits, and 1232 >> 4 = 77, the
  // byte 'M'.
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace ruvo_common::base64
