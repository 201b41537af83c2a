// VarInt: the QUIC variable-length integer of RFC 9000 section 16. It encodes every HTTP/3
// frame type and length, stream type, setting, session id and the session-id prefix of each
// datagram. The two top bits of the first byte give the length (1, 2, 4 or 8 bytes), the rest
// is the value in network byte order; the range is 0 to 2^62 - 1. Writers use the shortest form;
// readers accept any form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/error.hpp>
#include <span>
#include <vector>

namespace ruvo_common {

enum class VarIntErrorKind { VarIntBoundsExceeded };
// "value too large for varint encoding": a number of 2^62 or more was given.
using VarIntBoundsExceeded = BasicError<VarIntErrorKind>;
VarIntBoundsExceeded varint_bounds_exceeded();

class VarInt {
 public:
  static constexpr std::uint64_t kMax = (std::uint64_t{1} << 62) - 1;

  constexpr VarInt() = default;
  // The range test: fails with VarIntBoundsExceeded for 2^62 and above.
  [[nodiscard]] static std::expected<VarInt, VarIntBoundsExceeded> from(std::uint64_t value);
  // For numbers known to be in range (constants, values already decoded). A value out of range
  // is a programming fault and throws std::logic_error.
  static VarInt from_checked(std::uint64_t value);

  constexpr std::uint64_t value() const { return value_; }
  // Bytes of the shortest form: 1, 2, 4 or 8.
  std::size_t size() const { return size_of(value_); }
  static constexpr std::size_t size_of(std::uint64_t value) {
    if (value < (1u << 6)) return 1;
    if (value < (1u << 14)) return 2;
    if (value < (1u << 30)) return 4;
    return 8;
  }

  // Appends the shortest form.
  void encode(std::vector<std::uint8_t>& out) const;

  // Total length, from the first byte of an encoding: 1, 2, 4 or 8.
  static constexpr std::size_t length_from_first_byte(std::uint8_t first) {
    return std::size_t{1} << (first >> 6);
  }

  struct Decoded {
    std::uint64_t value;
    std::size_t size;  // bytes taken
  };
  // Reads one integer from the front of `data`; nothing when `data` is cut short.
  static std::optional<Decoded> decode(std::span<const std::uint8_t> data);

  friend constexpr bool operator==(VarInt, VarInt) = default;

 private:
  constexpr explicit VarInt(std::uint64_t value) : value_(value) {}
  std::uint64_t value_ = 0;
};

}  // namespace ruvo_common
