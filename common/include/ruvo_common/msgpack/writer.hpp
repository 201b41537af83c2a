// MessagePack writing under the one configuration every record uses: integers, lengths and
// headers always in their smallest form, strings as str, byte strings as bin.
//
//   std::vector<std::uint8_t> out;
//   msgpack::Writer w(out);
//   w.map_header(1).str("id").uint(7);   // 81 A2 69 64 07
//
// Records are maps keyed by field name in declaration order (leave out fields the record
// leaves out when empty, and count only written ones); enumeration variants with data are
// one-entry maps {"Variant": data}; tuples and lists are arrays. Writing has no nesting limit
// and never fails; a length above 2^32 - 1 (not representable) throws ruvo_common::Fault.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace ruvo_common::msgpack {

// The bytes of one header or scalar: marker plus up to 8 bytes (plus an ext type byte).
struct Encoded {
  std::array<std::uint8_t, 10> bytes;
  std::uint8_t size = 0;
  std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};

namespace detail {
[[noreturn]] void length_fault();
// Fills the bytes from two words, the first eight bytes and the last two, in memory order:
// on a little-endian host as two stores. An Encoded is mostly copied on at once, and a read
// over what many one-byte stores just left waits until they have all retired.
inline void store(Encoded& e, std::uint64_t first8, std::uint16_t last2) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(e.bytes.data(), &first8, sizeof first8);
    std::memcpy(e.bytes.data() + 8, &last2, sizeof last2);
  } else {
    for (std::size_t i = 0; i < 8; ++i) e.bytes[i] = static_cast<std::uint8_t>(first8 >> (8 * i));
    e.bytes[8] = static_cast<std::uint8_t>(last2);
    e.bytes[9] = static_cast<std::uint8_t>(last2 >> 8);
  }
}
inline Encoded one(std::uint8_t b) {
  Encoded e;
  store(e, b, 0);
  e.size = 1;
  return e;
}
// Marker, then `width` (1, 2, 4 or 8) bytes of `v` big-endian.
inline Encoded be(std::uint8_t marker, std::uint64_t v, int width) {
  // The value's bytes in memory order (most significant first) in the low bytes of `big`.
  const std::uint64_t big = std::byteswap(v << (64 - 8 * width));
  Encoded e;
  store(e, marker | (big << 8), static_cast<std::uint16_t>(big >> 56));
  e.size = static_cast<std::uint8_t>(1 + width);
  return e;
}
inline void check_length(std::size_t n) {
  if (n > 0xFFFFFFFFu) length_fault();
}
}  // namespace detail

// Unsigned: fixint below 128, uint8 below 256, uint16 below 65536, uint32 below 2^32, else
// uint64.
inline Encoded encode_uint(std::uint64_t v) {
  if (v < 128) return detail::one(static_cast<std::uint8_t>(v));
  if (v < 256) return detail::be(0xCC, v, 1);
  if (v < 65536) return detail::be(0xCD, v, 2);
  if (v <= 0xFFFFFFFFu) return detail::be(0xCE, v, 4);
  return detail::be(0xCF, v, 8);
}
// Signed: 0 or more exactly as encode_uint; -32..-1 negative fixint; then int8, int16, int32,
// int64 by range.
inline Encoded encode_int(std::int64_t v) {
  if (v >= 0) return encode_uint(static_cast<std::uint64_t>(v));
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) return detail::one(static_cast<std::uint8_t>(bits));
  if (v >= -128) return detail::be(0xD0, bits, 1);
  if (v >= -32768) return detail::be(0xD1, bits, 2);
  if (v >= -2147483648LL) return detail::be(0xD2, bits, 4);
  return detail::be(0xD3, bits, 8);
}
// uint32 always (0xCE and 4 bytes big-endian), whatever the value.
inline Encoded encode_u32_fixed(std::uint32_t v) { return detail::be(0xCE, v, 4); }
// 0xCA and 4 bytes big-endian; 0xCB and 8 bytes big-endian.
Encoded encode_f32(float value);
Encoded encode_f64(double value);
// fixstr below 32, str8 below 256, str16 below 65536, else str32.
inline Encoded encode_str_header(std::size_t n) {
  detail::check_length(n);
  if (n < 32) return detail::one(static_cast<std::uint8_t>(0xA0 | n));
  if (n < 256) return detail::be(0xD9, n, 1);
  if (n < 65536) return detail::be(0xDA, n, 2);
  return detail::be(0xDB, n, 4);
}
// bin8 below 256, bin16 below 65536, else bin32.
inline Encoded encode_bin_header(std::size_t n) {
  detail::check_length(n);
  if (n < 256) return detail::be(0xC4, n, 1);
  if (n < 65536) return detail::be(0xC5, n, 2);
  return detail::be(0xC6, n, 4);
}
// fixarray/fixmap below 16, array16/map16 below 65536, else array32/map32.
inline Encoded encode_array_header(std::size_t n) {
  detail::check_length(n);
  if (n < 16) return detail::one(static_cast<std::uint8_t>(0x90 | n));
  if (n < 65536) return detail::be(0xDC, n, 2);
  return detail::be(0xDD, n, 4);
}
inline Encoded encode_map_header(std::size_t n) {
  detail::check_length(n);
  if (n < 16) return detail::one(static_cast<std::uint8_t>(0x80 | n));
  if (n < 65536) return detail::be(0xDE, n, 2);
  return detail::be(0xDF, n, 4);
}
// fixext 1/2/4/8/16 for those lengths, else ext8/16/32; the type byte follows the length.
Encoded encode_ext_header(std::int8_t type, std::size_t length);

// Appends to a growable buffer it does not own.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(&out) {}

  Writer& nil() { return byte(0xC0); }
  Writer& boolean(bool v) { return byte(v ? 0xC3 : 0xC2); }
  Writer& uint(std::uint64_t v) { return put(encode_uint(v)); }
  Writer& sint(std::int64_t v) { return put(encode_int(v)); }
  Writer& f32(float v) { return put(encode_f32(v)); }
  Writer& f64(double v) { return put(encode_f64(v)); }
  Writer& str(std::string_view v);
  Writer& bin(std::span<const std::uint8_t> v);
  Writer& array_header(std::size_t count) { return put(encode_array_header(count)); }
  Writer& map_header(std::size_t count) { return put(encode_map_header(count)); }
  Writer& ext(std::int8_t type, std::span<const std::uint8_t> data);
  // Bytes as they are (an already encoded value).
  Writer& raw(std::span<const std::uint8_t> bytes);

  std::vector<std::uint8_t>& buffer() { return *out_; }

 private:
  Writer& byte(std::uint8_t b) {
    out_->push_back(b);
    return *this;
  }
  Writer& put(const Encoded& e) { return raw(e.span()); }

  std::vector<std::uint8_t>* out_;
};

}  // namespace ruvo_common::msgpack
