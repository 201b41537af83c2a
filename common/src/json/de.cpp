/*
 * Builds the Data-kind error messages used when reading JSON values into typed data, and reads
 * strings, booleans and enum variants. describe renders the offending value for these messages,
 * quoting strings through write_string. An enum is read either as a bare string naming a variant,
 * or as a map with one key that names the variant and whose value is its body.
 */
#include <fmt/format.h>

#include <ruvo_common/json/de.hpp>
#include <ruvo_common/json/write.hpp>

namespace ruvo_common::json::de {

// Examples: true gives "boolean `true`", a string gives "string " followed by its JSON-quoted
// text, and arrays and objects show only "sequence" or "map".
std::string describe(const Value& v) {
  switch (v.type()) {
    // clang-format off
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case Value::Type::UInt: return fmt::format("integer `{}`", v.as_u64());
    case Value::Type::Int: return fmt::format("integer `{}`", v.as_i64());
    case Value::Type::Float: return fmt::format("floating point `{}`", format_f64(v.as_f64()));
    // clang-format on
    case Value::Type::String: {
      std::string s = "string ";
      write_string(s, v.as_string());
      return s;
    }
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
  }
  return "value";
}

// Example: the integer 3 where a string is expected gives "invalid type: integer `3`, expected a
// string".
Error invalid_type(const Value& v, std::string_view expected) {
  return invalid_type_desc(describe(v), expected);
}
Error invalid_type_desc(std::string_view unexpected, std::string_view expected) {
  return Error(ErrorKind::Data, fmt::format("invalid type: {}, expected {}", unexpected, expected));
}
Error invalid_value(const Value& v, std::string_view expected) {
  return Error(ErrorKind::Data,
               fmt::format("invalid value: {}, expected {}", describe(v), expected));
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(ErrorKind::Data, fmt::format("invalid length {}, expected {}", length, expected));
}
// Example: 5 items with max 3 gives "invalid length 5, expected 3 elements in sequence".
Error too_many(const Array& items, std::size_t max) {
  return invalid_length(items.size(), fmt::format("{} elements in sequence", max));
}
Error missing_field(std::string_view field) {
  return Error(ErrorKind::Data, fmt::format("missing field `{}`", field));
}
Error duplicate_field(std::string_view field) {
  return Error(ErrorKind::Data, fmt::format("duplicate field `{}`", field));
}
// Examples: for ["a","b"] the message ends "expected `a` or `b`", and for ["a","b","c"] it ends
// "expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string list;
  if (expected.empty()) {
    list = "there are no variants";
  } else if (expected.size() == 1) {
    list = fmt::format("expected `{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", expected[i]);
    }
  }
  return Error(ErrorKind::Data, fmt::format("unknown variant `{}`, {}", name, list));
}
Error untagged(std::string_view enum_name) {
  return Error(ErrorKind::Data,
               fmt::format("data did not match any variant of untagged enum {}", enum_name));
}
Error custom(std::string message) { return Error(ErrorKind::Data, std::move(message)); }

// Returns a copy of the string; any other type is an invalid_type error.
[[nodiscard]] std::expected<std::string, Error> read_string(const Value& v) {
  if (const std::string* s = v.if_string()) return *s;
  return std::unexpected(invalid_type(v, "a string"));
}

[[nodiscard]] std::expected<bool, Error> read_bool(const Value& v) {
  if (v.is_bool()) return v.as_bool();
  return std::unexpected(invalid_type(v, "a boolean"));
}

namespace {
// A linear search in which the first equal name wins. A name not found yields unknown_variant
// listing every accepted name.
[[nodiscard]] std::expected<std::size_t, Error> variant_index(
    std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(unknown_variant(name, names));
}
}  // namespace

// The string form yields a null body. The map form yields a body pointer into v, valid only while
// v lives. A map with zero keys or with two or more keys is an invalid_value error.
[[nodiscard]] std::expected<Variant, Error> read_variant(const Value& v,
                                                         std::span<const std::string_view> names,
                                                         std::string_view enum_expecting) {
  if (const std::string* s = v.if_string()) {
    auto i = variant_index(*s, names);
    if (!i) return std::unexpected(std::move(i.error()));
    return Variant{*i, nullptr};
  }
  if (const Object* o = v.if_object()) {
    if (o->size() != 1) {
      return std::unexpected(invalid_value(v, "map with a single key"));
    }
    auto i = variant_index(o->front().first, names);
    if (!i) return std::unexpected(std::move(i.error()).within(0, true));
    return Variant{*i, &o->front().second};
  }
  return std::unexpected(invalid_type(v, enum_expecting));
}

[[nodiscard]] std::expected<std::size_t, Error> read_unit_variant(
    const Value& v, std::span<const std::string_view> names, std::string_view enum_expecting) {
  auto variant = read_variant(v, names, enum_expecting);
  if (!variant) return std::unexpected(std::move(variant.error()));
  // Both the string form and a map form whose body is JSON null are accepted. Example: {"A":null}
  // reads as variant A, while {"A":1} fails.
  if (variant->body && !variant->body->is_null()) {
    return std::unexpected(invalid_type(*variant->body, "unit").within(0));
  }
  return variant->index;
}

}  // namespace ruvo_common::json::de
