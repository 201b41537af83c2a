#include <fmt/format.h>

#include <bit>
#include <ruvo_common/msgpack/int_form.hpp>
#include <ruvo_common/msgpack/reader.hpp>
#include <vector>

#include "msgpack/describe.hpp"

namespace ruvo_common::msgpack {

std::string Int::describe() const {
  if (negative) return fmt::format("integer `{}`", as_i64_bits());
  return fmt::format("integer `{}`", bits);
}

std::expected<std::uint8_t, ReadError> Reader::peek_marker() const {
  if (at_end()) return std::unexpected(errors::marker_read());
  return data_[pos_];
}

std::expected<std::span<const std::uint8_t>, ReadError> Reader::take(std::size_t n) {
  if (n > remaining()) return std::unexpected(errors::data_read());
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::expected<std::uint64_t, ReadError> Reader::take_be(std::size_t n) {
  auto s = take(n);
  if (!s) return std::unexpected(std::move(s.error()));
  std::uint64_t v = 0;
  for (std::uint8_t b : *s) v = (v << 8) | b;
  return v;
}

std::expected<Int, ReadError> Reader::read_int() {
  auto m = peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  const std::uint8_t marker = *m;
  if (marker <= 0x7F) {
    ++pos_;
    return Int::from_u64(marker);
  }
  if (marker >= 0xE0) {
    ++pos_;
    return Int::from_i64(static_cast<std::int8_t>(marker));
  }
  const auto form = int_form(marker);
  if (!form) return std::unexpected(errors::type_mismatch());
  const std::size_t width = form->width;
  ++pos_;
  auto raw = take_be(width);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!form->is_signed) return Int::from_u64(*raw);
  // Sign-extend the big-endian two's complement value.
  const unsigned shift = static_cast<unsigned>(64 - 8 * width);
  const auto v = static_cast<std::int64_t>(*raw << shift) >> shift;
  return Int::from_i64(v);
}

std::expected<void, ReadError> Reader::read_nil() {
  auto m = peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  if (*m != 0xC0) return std::unexpected(errors::type_mismatch());
  ++pos_;
  return {};
}

std::expected<bool, ReadError> Reader::read_bool() {
  auto m = peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  if (*m != 0xC2 && *m != 0xC3) return std::unexpected(errors::type_mismatch());
  ++pos_;
  return *m == 0xC3;
}

std::expected<double, ReadError> Reader::read_float() {
  auto m = peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  if (*m == 0xCA) {
    ++pos_;
    auto raw = take_be(4);
    if (!raw) return std::unexpected(std::move(raw.error()));
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*raw)));
  }
  if (*m == 0xCB) {
    ++pos_;
    auto raw = take_be(8);
    if (!raw) return std::unexpected(std::move(raw.error()));
    return std::bit_cast<double>(*raw);
  }
  return std::unexpected(errors::type_mismatch());
}

std::expected<std::uint32_t, ReadError> Reader::read_length(std::uint8_t marker,
                                                            std::uint8_t fix_lo,
                                                            std::uint8_t fix_hi, std::uint8_t m8,
                                                            std::uint8_t m16, std::uint8_t m32) {
  if (marker >= fix_lo && marker <= fix_hi) {
    ++pos_;
    return static_cast<std::uint32_t>(marker - fix_lo);
  }
  std::size_t width = 0;
  if (m8 != 0 && marker == m8) {
    width = 1;
  } else if (marker == m16) {
    width = 2;
  } else if (marker == m32) {
    width = 4;
  } else {
    return std::unexpected(errors::type_mismatch());
  }
  ++pos_;
  auto n = take_be(width);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint32_t>(*n);
}

std::expected<std::uint32_t, ReadError> Reader::read_array_header() {
  auto m = peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  return read_length(*m, 0x90, 0x9F, 0, 0xDC, 0xDD);
}

std::expected<std::uint32_t, ReadError> Reader::read_map_header() {
  auto m = peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  return read_length(*m, 0x80, 0x8F, 0, 0xDE, 0xDF);
}

std::expected<std::span<const std::uint8_t>, ReadError> Reader::read_str() {
  auto m = peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  auto n = read_length(*m, 0xA0, 0xBF, 0xD9, 0xDA, 0xDB);
  if (!n) return std::unexpected(std::move(n.error()));
  return take(*n);
}

std::expected<std::span<const std::uint8_t>, ReadError> Reader::read_bin() {
  auto m = peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  std::size_t width = 0;
  switch (*m) {
    // clang-format off
    case 0xC4: width = 1; break;
    case 0xC5: width = 2; break;
    case 0xC6: width = 4; break;
    default: return std::unexpected(errors::type_mismatch());
      // clang-format on
  }
  ++pos_;
  auto n = take_be(width);
  if (!n) return std::unexpected(std::move(n.error()));
  return take(*n);
}

std::expected<Bytes, ReadError> Reader::read_bin_bytes() {
  auto s = read_bin();
  if (!s) return std::unexpected(std::move(s.error()));
  if (!backing_.empty()) {
    const auto begin = static_cast<std::size_t>(s->data() - data_.data());
    return backing_.slice(begin, begin + s->size());
  }
  return Bytes::copy_from(*s);
}

std::expected<ExtView, ReadError> Reader::read_ext() {
  auto m = peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  std::size_t length = 0;
  std::size_t width = 0;
  switch (*m) {
    // clang-format off
    case 0xD4: length = 1; break;
    case 0xD5: length = 2; break;
    case 0xD6: length = 4; break;
    case 0xD7: length = 8; break;
    case 0xD8: length = 16; break;
    case 0xC7: width = 1; break;
    case 0xC8: width = 2; break;
    case 0xC9: width = 4; break;
    default: return std::unexpected(errors::type_mismatch());
      // clang-format on
  }
  ++pos_;
  if (width != 0) {
    auto n = take_be(width);
    if (!n) return std::unexpected(std::move(n.error()));
    length = static_cast<std::size_t>(*n);
  }
  auto type = take(1);
  if (!type) return std::unexpected(std::move(type.error()));
  auto data = take(length);
  if (!data) return std::unexpected(std::move(data.error()));
  return ExtView{static_cast<std::int8_t>((*type)[0]), *data};
}

std::expected<void, ReadError> Reader::enter() {
  if (depth_ <= 1) return std::unexpected(errors::depth_limit());
  --depth_;
  return {};
}

std::expected<void, ReadError> Reader::skip_value() {
  // Elements still to pass in each open container; a container is left when its count is 0.
  std::vector<std::uint64_t> open;
  auto result = skip_value_in(open);
  if (!result) depth_ += open.size();  // give back what the failed skip had entered
  return result;
}

std::expected<void, ReadError> Reader::skip_value_in(std::vector<std::uint64_t>& open) {
  std::uint64_t pending = 1;  // values to pass at the current level
  for (;;) {
    while (pending == 0) {
      if (open.empty()) return {};
      pending = open.back();
      open.pop_back();
      leave();
    }
    auto m = peek_marker();
    if (!m) return std::unexpected(std::move(m.error()));
    const std::uint8_t marker = *m;
    --pending;
    std::uint64_t children = 0;
    bool container = false;
    if ((marker >= 0x80 && marker <= 0x8F) || marker == 0xDE || marker == 0xDF) {
      auto n = read_map_header();
      if (!n) return std::unexpected(std::move(n.error()));
      children = std::uint64_t{*n} * 2;
      container = true;
    } else if ((marker >= 0x90 && marker <= 0x9F) || marker == 0xDC || marker == 0xDD) {
      auto n = read_array_header();
      if (!n) return std::unexpected(std::move(n.error()));
      children = *n;
      container = true;
    } else if (marker <= 0x7F || marker >= 0xE0 || (marker >= 0xCC && marker <= 0xD3)) {
      if (auto r = read_int(); !r) return std::unexpected(std::move(r.error()));
    } else if (marker == 0xC0 || marker == 0xC2 || marker == 0xC3) {
      ++pos_;
    } else if (marker == 0xCA || marker == 0xCB) {
      if (auto r = read_float(); !r) return std::unexpected(std::move(r.error()));
    } else if ((marker >= 0xA0 && marker <= 0xBF) || (marker >= 0xD9 && marker <= 0xDB)) {
      if (auto r = read_str(); !r) return std::unexpected(std::move(r.error()));
    } else if (marker >= 0xC4 && marker <= 0xC6) {
      if (auto r = read_bin(); !r) return std::unexpected(std::move(r.error()));
    } else if ((marker >= 0xC7 && marker <= 0xC9) || (marker >= 0xD4 && marker <= 0xD8)) {
      if (auto r = read_ext(); !r) return std::unexpected(std::move(r.error()));
    } else {  // 0xC1
      ++pos_;
      return std::unexpected(errors::data_read());
    }
    if (container) {
      if (auto e = enter(); !e) return e;
      open.push_back(pending);
      pending = children;
    }
  }
}

std::expected<std::string, ReadError> Reader::describe_next() const {
  Reader probe = *this;  // reads a copy: nothing is consumed
  return detail::describe(probe);
}

}  // namespace ruvo_common::msgpack
