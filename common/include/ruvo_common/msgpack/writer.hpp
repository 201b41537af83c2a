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
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ruvo_common::msgpack {

// The bytes of one header or scalar: marker plus up to 8 bytes.
struct Encoded {
  std::array<std::uint8_t, 9> bytes{};
  std::uint8_t size = 0;
  std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};

// Unsigned: fixint below 128, uint8 below 256, uint16 below 65536, uint32 below 2^32, else
// uint64.
Encoded encode_uint(std::uint64_t value);
// Signed: 0 or more exactly as encode_uint; -32..-1 negative fixint; then int8, int16, int32,
// int64 by range.
Encoded encode_int(std::int64_t value);
// uint32 always (0xCE and 4 bytes big-endian), whatever the value.
Encoded encode_u32_fixed(std::uint32_t value);
Encoded encode_f32(float value);  // 0xCA and 4 bytes big-endian
Encoded encode_f64(double value);  // 0xCB and 8 bytes big-endian
// fixstr below 32, str8 below 256, str16 below 65536, else str32.
Encoded encode_str_header(std::size_t length);
// bin8 below 256, bin16 below 65536, else bin32.
Encoded encode_bin_header(std::size_t length);
// fixarray/fixmap below 16, array16/map16 below 65536, else array32/map32.
Encoded encode_array_header(std::size_t count);
Encoded encode_map_header(std::size_t count);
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
