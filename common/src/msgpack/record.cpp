#include <fmt/format.h>

#include <ruvo_common/msgpack/record.hpp>
#include <ruvo_common/msgpack/value.hpp>

#include "msgpack/describe.hpp"

namespace ruvo_common::msgpack {

namespace {

bool is_int_marker(std::uint8_t m) { return m <= 0x7F || m >= 0xE0 || (m >= 0xCC && m <= 0xD3); }
bool is_unsigned_marker(std::uint8_t m) { return m <= 0x7F || (m >= 0xCC && m <= 0xCF); }
bool is_str_marker(std::uint8_t m) { return (m >= 0xA0 && m <= 0xBF) || (m >= 0xD9 && m <= 0xDB); }
bool is_bin_marker(std::uint8_t m) { return m >= 0xC4 && m <= 0xC6; }

std::unexpected<ReadError> invalid_type_here(const Reader& r, std::string_view expected) {
  auto found = r.describe_next();
  if (!found) return std::unexpected(std::move(found.error()));
  return std::unexpected(errors::invalid_type(*found, expected));
}

// A name given as a string or binary key.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, ReadError> read_name(Reader& r,
                                                                                std::uint8_t m) {
  return is_str_marker(m) ? r.read_str() : r.read_bin();
}

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

namespace detail {

[[nodiscard]] std::expected<Int, ReadError> read_number(Reader& r, std::string_view type_name) {
  auto m = r.peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  if (is_int_marker(*m)) return r.read_int();
  if (*m == 0xCA || *m == 0xCB || *m == 0xC0 || *m == 0xC2 || *m == 0xC3) {
    return invalid_type_here(r, type_name);
  }
  return std::unexpected(errors::type_mismatch());
}

[[nodiscard]] std::expected<Container, ReadError> begin_struct(Reader& r,
                                                               std::string_view expecting) {
  auto m = r.peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  const std::uint8_t marker = *m;
  if ((marker >= 0x80 && marker <= 0x8F) || marker == 0xDE || marker == 0xDF) {
    auto n = r.read_map_header();
    if (!n) return std::unexpected(std::move(n.error()));
    return Container{true, *n};
  }
  if ((marker >= 0x90 && marker <= 0x9F) || marker == 0xDC || marker == 0xDD) {
    auto n = r.read_array_header();
    if (!n) return std::unexpected(std::move(n.error()));
    return Container{false, *n};
  }
  return invalid_type_here(r, expecting);
}

std::string with_elements(std::string_view expecting, std::size_t n) {
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

}  // namespace detail

[[nodiscard]] std::expected<std::string, ReadError> read_string(Reader& r) {
  auto m = r.peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  if (is_str_marker(*m)) {
    auto s = r.read_str();
    if (!s) return std::unexpected(std::move(s.error()));
    if (!is_utf8(*s)) return std::unexpected(errors::utf8());
    return std::string(as_text(*s));
  }
  if (is_bin_marker(*m)) {
    auto b = r.read_bin();
    if (!b) return std::unexpected(std::move(b.error()));
    if (!is_utf8(*b)) return std::unexpected(errors::invalid_value("byte array", "a string"));
    return std::string(as_text(*b));
  }
  return invalid_type_here(r, "a string");
}

[[nodiscard]] std::expected<bool, ReadError> read_bool(Reader& r) {
  auto m = r.peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  if (*m == 0xC2 || *m == 0xC3) return r.read_bool();
  return invalid_type_here(r, "a boolean");
}

[[nodiscard]] std::expected<std::optional<std::size_t>, ReadError> read_field_key(
    Reader& r, std::span<const Field> fields) {
  auto m = r.peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  if (is_str_marker(*m) || is_bin_marker(*m)) {
    const bool is_str = is_str_marker(*m);
    auto name = read_name(r, *m);
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == as_text(*name)) return i;
    }
    if (is_str && !is_utf8(*name)) return std::unexpected(errors::utf8());
    return std::optional<std::size_t>{};
  }
  if (is_unsigned_marker(*m)) {
    auto i = r.read_int();
    if (!i) return std::unexpected(std::move(i.error()));
    if (i->bits < fields.size()) return static_cast<std::size_t>(i->bits);
    return std::optional<std::size_t>{};
  }
  return invalid_type_here(r, "field identifier");
}

[[nodiscard]] std::expected<std::size_t, ReadError> read_variant_key(
    Reader& r, std::span<const std::string_view> variants) {
  auto m = r.peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  if (is_str_marker(*m) || is_bin_marker(*m)) {
    const bool is_str = is_str_marker(*m);
    auto name = read_name(r, *m);
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == as_text(*name)) return i;
    }
    if (!is_utf8(*name)) {
      if (is_str) return std::unexpected(errors::utf8());
      return std::unexpected(
          errors::unknown_variant(detail::quoted(as_text(*name)), one_of(variants)));
    }
    return std::unexpected(errors::unknown_variant(as_text(*name), one_of(variants)));
  }
  if (is_unsigned_marker(*m)) {
    auto i = r.read_int();
    if (!i) return std::unexpected(std::move(i.error()));
    if (i->bits < variants.size()) return static_cast<std::size_t>(i->bits);
    return std::unexpected(errors::invalid_value(
        i->describe(), fmt::format("variant index 0 <= i < {}", variants.size())));
  }
  return invalid_type_here(r, "variant identifier");
}

}  // namespace ruvo_common::msgpack
