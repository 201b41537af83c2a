/*
 * Builds MessagePack headers and writes payloads after them into the output vector the Writer
 * holds, with each method returning the Writer for chaining.
 */
#include <bit>
#include <cstring>
#include <ruvo_common/fault.hpp>
#include <ruvo_common/msgpack/writer.hpp>

namespace ruvo_common::msgpack {

namespace detail {
// Raises a Fault for a length the 32-bit length fields cannot carry.
void length_fault() { throw Fault("MessagePack length above 2^32 - 1"); }
}  // namespace detail

// The float's bit pattern goes in unchanged by bit_cast, behind marker 0xCA in four bytes;
// encode_f64 does the same with 0xCB and eight.
Encoded encode_f32(float v) { return detail::be(0xCA, std::bit_cast<std::uint32_t>(v), 4); }

Encoded encode_f64(double v) { return detail::be(0xCB, std::bit_cast<std::uint64_t>(v), 8); }

// The payload sizes 1, 2, 4, 8 and 16 take a one-byte fixext marker; any other size, zero
// included, gets an ext 8, 16 or 32 length field. For example, 3 bytes give C7 03 and then the
// type.
Encoded encode_ext_header(std::int8_t type, std::size_t n) {
  detail::check_length(n);
  Encoded e;
  switch (n) {
    // clang-format off
    case 1: e = detail::one(0xD4); break;
    case 2: e = detail::one(0xD5); break;
    case 4: e = detail::one(0xD6); break;
    case 8: e = detail::one(0xD7); break;
    case 16: e = detail::one(0xD8); break;
    // clang-format on
    default:
      if (n < 256) {
        e = detail::be(0xC7, n, 1);
      } else if (n < 65536) {
        e = detail::be(0xC8, n, 2);
      } else {
        e = detail::be(0xC9, n, 4);
      }
  }
  // The type byte always ends the header, after the marker and any length bytes.
  e.bytes[e.size++] = static_cast<std::uint8_t>(type);
  return e;
}

Writer& Writer::str(std::string_view v) {
  put(encode_str_header(v.size()));
  // The bytes are copied as given; the UTF-8 check is left to callers such as write_value.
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
