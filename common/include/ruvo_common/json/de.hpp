// Helpers for reading records from a parsed json::Value under the project's record rules:
// a record is an object keyed by field name or an array of its fields in order; keys naming no
// field are ignored; a field given twice fails with "duplicate field `{}`"; a required field
// that is missing fails with "missing field `{}`"; null reads as absent for optional fields;
// an enumeration is a one-key object {"Variant": body} (or a bare string for a variant without
// body); a union of forms is tried form by form. Errors carry the path to the value they are
// about, so read_from_text (json/read.hpp) can give them their line and column.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <limits>
#include <ruvo_common/json/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ruvo_common::json::de {

// How a value shows in "invalid type" texts: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

Error invalid_type(const Value& v, std::string_view expected);
// With the unexpected part given as text, e.g. "unit variant".
Error invalid_type_desc(std::string_view unexpected, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
// "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
Error untagged(std::string_view enum_name);
Error custom(std::string message);

[[nodiscard]] std::expected<std::string, Error> read_string(const Value& v);
[[nodiscard]] std::expected<bool, Error> read_bool(const Value& v);

// An integer of type T; "invalid value" naming T ("u32", "i64", ...) when out of range,
// "invalid type" for any other kind, fractions included.
template <class T>
[[nodiscard]] std::expected<T, Error> read_int(const Value& v, std::string_view type_name) {
  if (v.type() == Value::Type::UInt) {
    std::uint64_t n = v.as_u64();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
    return std::unexpected(invalid_value(v, type_name));
  }
  if (v.type() == Value::Type::Int) {
    std::int64_t n = v.as_i64();
    if constexpr (std::is_signed_v<T>) {
      if (n >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(n);
    }
    return std::unexpected(invalid_value(v, type_name));
  }
  return std::unexpected(invalid_type(v, type_name));
}

// "invalid length {n}, expected {max} elements in sequence".
Error too_many(const Array& items, std::size_t max);

struct Field {
  std::string_view name;
  // A missing object key fails with "missing field"; otherwise the field stays absent.
  bool required = false;
  // In the array form, an array that ends before this field leaves it at its default instead of
  // failing; the fields after it are then missing too and are checked the same way.
  bool default_in_array = false;
};

struct Record {
  std::string_view expecting;        // for other kinds of value, e.g. "struct Claims"
  std::string_view array_expecting;  // for short arrays, e.g. "struct Claims with 13 elements"
  std::span<const Field> fields;
};

// Reads `v` as the record; `read_field(index, value)` reads field `index` from an object member
// or array element and returns std::expected<void, Error>. Fields are read in the order of the
// text. A present null is handed to read_field like any value (optional fields take it as
// absent).
template <class ReadField>
[[nodiscard]] std::expected<void, Error> read_record(const Value& v, const Record& record,
                                                     ReadField&& read_field) {
  const auto& fields = record.fields;
  if (const Object* members = v.if_object()) {
    std::bitset<64> seen;
    for (std::size_t k = 0; k < members->size(); ++k) {
      const auto& [key, value] = (*members)[k];
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != key) ++i;
      if (i == fields.size()) continue;
      if (seen[i]) return std::unexpected(duplicate_field(fields[i].name).within(k, true));
      seen[i] = true;
      if (auto r = read_field(i, value); !r) return std::unexpected(std::move(r.error()).within(k));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return std::unexpected(missing_field(fields[i].name));
    }
    return {};
  }
  if (const Array* items = v.if_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < items->size()) {
        if (auto r = read_field(i, (*items)[i]); !r) {
          return std::unexpected(std::move(r.error()).within(i));
        }
      } else if (!fields[i].default_in_array) {
        return std::unexpected(invalid_length(i, record.array_expecting));
      }
    }
    if (items->size() > fields.size()) return std::unexpected(too_many(*items, fields.size()));
    return {};
  }
  return std::unexpected(invalid_type(v, record.expecting));
}

// An externally tagged enumeration: a one-key object {"Name": body} or a bare string "Name".
struct Variant {
  std::size_t index;
  const Value* body;  // nullptr for the bare-string form
};
// `enum_expecting` names the enumeration for values of other kinds, e.g. "enum Call". Errors
// from reading the body must be passed through within_body().
[[nodiscard]] std::expected<Variant, Error> read_variant(const Value& v,
                                                         std::span<const std::string_view> names,
                                                         std::string_view enum_expecting);
inline Error within_body(Error e, const Variant& variant) {
  return variant.body ? std::move(e).within(0) : std::move(e);
}

// A variant without body ("unit variant"): the bare string, or an object whose one value is
// null.
[[nodiscard]] std::expected<std::size_t, Error> read_unit_variant(
    const Value& v, std::span<const std::string_view> names, std::string_view enum_expecting);

}  // namespace ruvo_common::json::de
