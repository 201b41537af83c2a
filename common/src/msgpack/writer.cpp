#include <ruvo_common/msgpack/writer.hpp>

#include <bit>
#include <cstring>

#include <ruvo_common/fault.hpp>

namespace ruvo_common::msgpack {

namespace {

Encoded with_be(std::uint8_t marker, std::uint64_t value, int bytes) {
  Encoded e;
  e.bytes[0] = marker;
  for (int i = 0; i < bytes; ++i) {
    e.bytes[1 + i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
  }
  e.size = static_cast<std::uint8_t>(1 + bytes);
  return e;
}

Encoded single(std::uint8_t b) {
  Encoded e;
  e.bytes[0] = b;
  e.size = 1;
  return e;
}

void check_length(std::size_t n) {
  if (n > 0xFFFFFFFFu) throw Fault("MessagePack length above 2^32 - 1");
}

Encoded sized_header(std::size_t n, std::uint8_t fix_base, std::size_t fix_limit,
                     std::uint8_t m8, std::uint8_t m16, std::uint8_t m32) {
  check_length(n);
  if (n < fix_limit) return single(static_cast<std::uint8_t>(fix_base | n));
  if (m8 != 0 && n < 256) return with_be(m8, n, 1);
  if (n < 65536) return with_be(m16, n, 2);
  return with_be(m32, n, 4);
}

}  // namespace

Encoded encode_uint(std::uint64_t v) {
  if (v < 128) return single(static_cast<std::uint8_t>(v));
  if (v < 256) return with_be(0xCC, v, 1);
  if (v < 65536) return with_be(0xCD, v, 2);
  if (v <= 0xFFFFFFFFu) return with_be(0xCE, v, 4);
  return with_be(0xCF, v, 8);
}

Encoded encode_int(std::int64_t v) {
  if (v >= 0) return encode_uint(static_cast<std::uint64_t>(v));
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) return single(static_cast<std::uint8_t>(bits));
  if (v >= -128) return with_be(0xD0, bits, 1);
  if (v >= -32768) return with_be(0xD1, bits, 2);
  if (v >= -2147483648LL) return with_be(0xD2, bits, 4);
  return with_be(0xD3, bits, 8);
}

Encoded encode_u32_fixed(std::uint32_t v) { return with_be(0xCE, v, 4); }

Encoded encode_f32(float v) { return with_be(0xCA, std::bit_cast<std::uint32_t>(v), 4); }

Encoded encode_f64(double v) { return with_be(0xCB, std::bit_cast<std::uint64_t>(v), 8); }

Encoded encode_str_header(std::size_t n) { return sized_header(n, 0xA0, 32, 0xD9, 0xDA, 0xDB); }

Encoded encode_bin_header(std::size_t n) {
  check_length(n);
  if (n < 256) return with_be(0xC4, n, 1);
  if (n < 65536) return with_be(0xC5, n, 2);
  return with_be(0xC6, n, 4);
}

Encoded encode_array_header(std::size_t n) { return sized_header(n, 0x90, 16, 0, 0xDC, 0xDD); }

Encoded encode_map_header(std::size_t n) { return sized_header(n, 0x80, 16, 0, 0xDE, 0xDF); }

Encoded encode_ext_header(std::int8_t type, std::size_t n) {
  check_length(n);
  Encoded e;
  switch (n) {
    case 1: e = single(0xD4); break;
    case 2: e = single(0xD5); break;
    case 4: e = single(0xD6); break;
    case 8: e = single(0xD7); break;
    case 16: e = single(0xD8); break;
    default:
      if (n < 256) {
        e = with_be(0xC7, n, 1);
      } else if (n < 65536) {
        e = with_be(0xC8, n, 2);
      } else {
        e = with_be(0xC9, n, 4);
      }
  }
  e.bytes[e.size++] = static_cast<std::uint8_t>(type);
  return e;
}

Writer& Writer::str(std::string_view v) {
  put(encode_str_header(v.size()));
  out_->insert(out_->end(), v.begin(), v.end());
  return *this;
}

Writer& Writer::bin(std::span<const std::uint8_t> v) {
  put(encode_bin_header(v.size()));
  return raw(v);
}

Writer& Writer::ext(std::int8_t type, std::span<const std::uint8_t> data) {
  put(encode_ext_header(type, data.size()));
  return raw(data);
}

Writer& Writer::raw(std::span<const std::uint8_t> bytes) {
  out_->insert(out_->end(), bytes.begin(), bytes.end());
  return *this;
}

}  // namespace ruvo_common::msgpack
