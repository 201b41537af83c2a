// Record reading on top of Reader: the rules every room record follows.
//
// - A record (struct) is a map keyed by field name or field index (a string, a binary or an
//   unsigned integer; other key kinds fail with "invalid type: ..., expected field
//   identifier"), or an array of its fields in order. Keys naming no field, and indices past
//   the last field, are skipped whole. A field given twice fails with "duplicate field `x`";
//   after the map, the first required field not given fails with "missing field `x`". An
//   array shorter than the required fields fails with "invalid length {n}, expected
//   {expecting} with {N} elements"; a longer one with "array had incorrect length, expected
//   {N}". Anything else fails with "invalid type: {found}, expected {expecting}".
// - An enumeration is a one-entry map {variant: body} (another size fails with "enum map had
//   incorrect length {n}, expected 1") or, for a variant without data, the bare variant
//   identifier. The variant is a name (string or binary; unknown names fail with "unknown
//   variant `x`, expected ...", a non-UTF-8 string that matches nothing with the UTF-8 error)
//   or an unsigned index (too large: "invalid value: integer `2`, expected variant index 0 <=
//   i < 2"); other kinds fail with "invalid type: ..., expected variant identifier".
// - Integers are read in any form that fits the field: out of range is "invalid value:
//   integer `n`, expected u32" (the type name), a float, boolean or nil is "invalid type",
//   anything else the marker mismatch "the type decoded isn't match with the expected one".
// - Every container entered counts against the reader's nesting limit, skipped ones too.
//
// Example, a HelloSocket body {address, priority, label}:
//
//   static constexpr msgpack::Field kFields[] = {{"address"}, {"priority"}, {"label"}};
//   static constexpr msgpack::StructShape kShape{"struct HelloSocket", kFields};
//   auto ok = msgpack::read_struct(r, kShape, [&](std::size_t i, msgpack::Reader& r)
//                                                 -> std::expected<void, msgpack::ReadError> {
//     switch (i) {
//       case 0: return msgpack::read_number_into(r, address);
//       case 1: return msgpack::read_number_into(r, priority);
//       default: return msgpack::read_number_into(r, label);
//     }
//   });
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/msgpack/error.hpp>
#include <ruvo_common/msgpack/reader.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace ruvo_common::msgpack {

struct Field {
  std::string_view name;
  bool required = true;  // optional fields keep the caller's default when not given
};

struct StructShape {
  // What the record is called in "invalid type" and "invalid length" texts, e.g.
  // "struct HelloSocket" or "struct variant BidiHelloResponse::Rejected".
  std::string_view expecting;
  std::span<const Field> fields;
};

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`"; "there are no variants" for none.
std::string one_of(std::span<const std::string_view> names);

// The name of an integer type in error texts: "u8", "u32", "i64", ...
template <std::integral T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    // clang-format off
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
      // clang-format on
  }
}

namespace detail {
[[nodiscard]] std::expected<Int, ReadError> read_number(Reader& r, std::string_view type_name);
}  // namespace detail

// An integer field of type T under the record rules (see the top of this file).
template <std::integral T>
[[nodiscard]] std::expected<T, ReadError> read_number(Reader& r) {
  auto i = detail::read_number(r, integer_type_name<T>());
  if (!i) return std::unexpected(std::move(i.error()));
  if (auto v = i->template to<T>()) return *v;
  return std::unexpected(errors::invalid_value(i->describe(), integer_type_name<T>()));
}
template <std::integral T>
[[nodiscard]] std::expected<void, ReadError> read_number_into(Reader& r, T& out) {
  auto v = read_number<T>(r);
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

// A text field: a string (UTF-8 checked) or a binary value that is valid UTF-8 ("invalid
// value: byte array, expected a string" otherwise); anything else is "invalid type: ...,
// expected a string".
[[nodiscard]] std::expected<std::string, ReadError> read_string(Reader& r);

// A boolean field; anything else is "invalid type: ..., expected a boolean".
[[nodiscard]] std::expected<bool, ReadError> read_bool(Reader& r);

// A map key naming a field: the field's index, or nullopt for a key the record does not have
// (its value must then be skipped).
[[nodiscard]] std::expected<std::optional<std::size_t>, ReadError> read_field_key(
    Reader& r, std::span<const Field> fields);

// A variant identifier (name or unsigned index) among `variants`.
[[nodiscard]] std::expected<std::size_t, ReadError> read_variant_key(
    Reader& r, std::span<const std::string_view> variants);

namespace detail {
// Reads the record's container header: is_map and element count; "invalid type" otherwise.
struct Container {
  bool is_map = false;
  std::uint32_t count = 0;
};
[[nodiscard]] std::expected<Container, ReadError> begin_struct(Reader& r,
                                                               std::string_view expecting);
std::string with_elements(std::string_view expecting, std::size_t n);
}  // namespace detail

// Reads a record as a map or an array; calls on_field(index, reader) to read each given
// field's value, which must consume exactly that value. on_field returns
// std::expected<void, ReadError>.
template <class OnField>
[[nodiscard]] std::expected<void, ReadError> read_struct(Reader& r, const StructShape& shape,
                                                         OnField&& on_field) {
  auto c = detail::begin_struct(r, shape.expecting);
  if (!c) return std::unexpected(std::move(c.error()));
  if (auto e = r.enter(); !e) return e;
  const std::size_t n_fields = shape.fields.size();
  if (c->is_map) {
    std::uint64_t seen = 0;  // one bit per field; records have far fewer than 64 fields
    for (std::uint32_t i = 0; i < c->count; ++i) {
      auto key = read_field_key(r, shape.fields);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key || **key >= n_fields || **key >= 64) {
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      const std::size_t f = **key;
      if (seen & (std::uint64_t{1} << f)) {
        return std::unexpected(errors::duplicate_field(shape.fields[f].name));
      }
      seen |= std::uint64_t{1} << f;
      if (auto v = on_field(f, r); !v) return v;
    }
    for (std::size_t f = 0; f < n_fields && f < 64; ++f) {
      if (shape.fields[f].required && !(seen & (std::uint64_t{1} << f))) {
        return std::unexpected(errors::missing_field(shape.fields[f].name));
      }
    }
  } else {
    const std::size_t given = c->count;
    for (std::size_t f = 0; f < n_fields; ++f) {
      if (f < given) {
        if (auto v = on_field(f, r); !v) return v;
      } else if (shape.fields[f].required) {
        return std::unexpected(
            errors::invalid_length(f, detail::with_elements(shape.expecting, n_fields)));
      }
    }
    if (given > n_fields) return std::unexpected(errors::array_length_mismatch(n_fields));
  }
  r.leave();
  return {};
}

// Reads an enumeration; calls on_variant(index, reader, has_body). With has_body the reader
// stands on the body, which on_variant must read whole; without it the value was a bare
// identifier (a unit variant), and a variant that needs data should fail with
// errors::invalid_type("unit variant", "struct variant" / "newtype variant").
template <class OnVariant>
[[nodiscard]] std::expected<void, ReadError> read_enum(Reader& r,
                                                       std::span<const std::string_view> variants,
                                                       OnVariant&& on_variant) {
  auto m = r.peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  const bool is_map = (*m >= 0x80 && *m <= 0x8F) || *m == 0xDE || *m == 0xDF;
  if (!is_map) {
    auto v = read_variant_key(r, variants);
    if (!v) return std::unexpected(std::move(v.error()));
    return on_variant(*v, r, false);
  }
  auto n = r.read_map_header();
  if (!n) return std::unexpected(std::move(n.error()));
  if (auto e = r.enter(); !e) return e;
  if (*n != 1) return std::unexpected(errors::enum_length_mismatch(*n));
  auto v = read_variant_key(r, variants);
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto b = on_variant(*v, r, true); !b) return b;
  r.leave();
  return {};
}

}  // namespace ruvo_common::msgpack
