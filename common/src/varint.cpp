/*
 * Range-checked variable-length integers: from reports an out-of-range value as an error, while
 * from_checked throws. encode and decode use a big-endian form whose first byte carries a length
 * tag in its top two bits.
 */
#include <ruvo_common/varint.hpp>
#include <stdexcept>

namespace ruvo_common {

VarIntBoundsExceeded varint_bounds_exceeded() {
  return VarIntBoundsExceeded(VarIntErrorKind::VarIntBoundsExceeded,
                              "value too large for varint encoding");
}

std::expected<VarInt, VarIntBoundsExceeded> VarInt::from(std::uint64_t value) {
  if (value > kMax) return std::unexpected(varint_bounds_exceeded());
  return VarInt(value);
}

VarInt VarInt::from_checked(std::uint64_t value) {
  if (value > kMax) throw std::logic_error("varint out of range");
  return VarInt(value);
}

void VarInt::encode(std::vector<std::uint8_t>& out) const {
  const std::size_t n = size();
  const std::uint8_t tag = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xC0;
  for (std::size_t i = 0; i < n; ++i) {
    // Bytes go out most significant first. If size() is 2, 300 becomes 0x01 0x2C, and the tag
    // turns the first byte into 0x41.
    auto byte = static_cast<std::uint8_t>(value_ >> (8 * (n - 1 - i)));
    out.push_back(i == 0 ? static_cast<std::uint8_t>(byte | tag) : byte);
  }
}

std::optional<VarInt::Decoded> VarInt::decode(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  const std::size_t n = length_from_first_byte(data[0]);
  if (data.size() < n) return std::nullopt;
  // The mask strips the tag bits before the remaining bytes are shifted in.
  std::uint64_t value = data[0] & 0x3F;
  for (std::size_t i = 1; i < n; ++i) value = (value << 8) | data[i];
  return Decoded{value, n};
}

}  // namespace ruvo_common
