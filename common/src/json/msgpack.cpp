#include <charconv>
#include <cmath>
#include <ruvo_common/json/msgpack.hpp>
#include <ruvo_common/json/write.hpp>

namespace ruvo_common::json {

msgpack::Value to_msgpack(const Value& v) {
  switch (v.type()) {
    // clang-format off
    case Value::Type::Null: return msgpack::Value::nil();
    case Value::Type::Bool: return msgpack::Value::boolean(v.as_bool());
    case Value::Type::UInt: return msgpack::Value::uinteger(v.as_u64());
    case Value::Type::Int: return msgpack::Value::integer(v.as_i64());
    case Value::Type::Float: return msgpack::Value::f64(v.as_f64());
    case Value::Type::String: return msgpack::Value::string(v.as_string());
    // clang-format on
    case Value::Type::Array: {
      msgpack::Value::Array items;
      items.reserve(v.as_array().size());
      for (const Value& item : v.as_array()) items.push_back(to_msgpack(item));
      return msgpack::Value::array(std::move(items));
    }
    case Value::Type::Object: {
      msgpack::Value::Map entries;
      entries.reserve(v.as_object().size());
      for (const auto& [key, item] : v.as_object()) {
        entries.emplace_back(msgpack::Value::string(key), to_msgpack(item));
      }
      return msgpack::Value::map(std::move(entries));
    }
  }
  return msgpack::Value::nil();
}

void write_msgpack(msgpack::Writer& w, const Value& v) {
  switch (v.type()) {
    // clang-format off
    case Value::Type::Null: w.nil(); return;
    case Value::Type::Bool: w.boolean(v.as_bool()); return;
    case Value::Type::UInt: w.uint(v.as_u64()); return;
    case Value::Type::Int: w.sint(v.as_i64()); return;
    case Value::Type::Float: w.f64(v.as_f64()); return;
    case Value::Type::String: w.str(v.as_string()); return;
    // clang-format on
    case Value::Type::Array:
      w.array_header(v.as_array().size());
      for (const Value& item : v.as_array()) write_msgpack(w, item);
      return;
    case Value::Type::Object: {
      Object sorted = sorted_unique(v.as_object());
      w.map_header(sorted.size());
      for (const auto& [key, item] : sorted) {
        w.str(key);
        write_msgpack(w, item);
      }
      return;
    }
  }
}

namespace {

Value bytes_array(std::span<const std::uint8_t> bytes) {
  Array items;
  items.reserve(bytes.size());
  for (std::uint8_t b : bytes) items.emplace_back(b);
  return Value(std::move(items));
}

std::expected<std::string, Error> key_text(const msgpack::Value& key) {
  using K = msgpack::Value::Kind;
  switch (key.kind()) {
    case K::String: {
      std::string_view s = *key.as_string();
      if (is_valid_utf8(s)) return std::string(s);
      break;
    }
    case K::Unsigned:
      return std::to_string(*key.as_u64());
    case K::Signed:
      return std::to_string(*key.as_i64());
    case K::F32:
    case K::F64: {
      double d = *key.as_f64();
      if (!std::isfinite(d)) {
        return std::unexpected(
            Error(ErrorKind::Data, "float key must be finite (got NaN or +/-inf)"));
      }
      // A float32 key shows as the shortest text of its own precision.
      if (key.kind() == K::F32) {
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<float>(d));
        std::string s(buf, end);
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        return s;
      }
      return format_f64(d);
    }
    case K::Boolean:
      return std::string(*key.as_bool() ? "true" : "false");
    default:
      break;
  }
  return std::unexpected(Error(ErrorKind::Data, "key must be a string"));
}

}  // namespace

std::expected<Value, Error> from_msgpack(const msgpack::Value& v) {
  using K = msgpack::Value::Kind;
  switch (v.kind()) {
    // clang-format off
    case K::Nil: return Value();
    case K::Boolean: return Value(*v.as_bool());
    case K::Unsigned: return Value(*v.as_u64());
    case K::Signed: return Value(*v.as_i64());
    // clang-format on
    case K::F32:
    case K::F64: {
      double d = *v.as_f64();
      return std::isfinite(d) ? Value(d) : Value();
    }
    case K::String: {
      std::string_view s = *v.as_string();
      if (is_valid_utf8(s)) return Value(s);
      return bytes_array({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }
    case K::Binary:
      return bytes_array(*v.as_binary());
    case K::Ext: {
      const auto& ext = *v.as_ext();
      return Value(Array{Value(static_cast<std::int64_t>(ext.type)), bytes_array(ext.data)});
    }
    case K::Array: {
      Array items;
      items.reserve(v.as_array()->size());
      for (const msgpack::Value& item : *v.as_array()) {
        auto j = from_msgpack(item);
        if (!j) return std::unexpected(std::move(j.error()));
        items.push_back(std::move(*j));
      }
      return Value(std::move(items));
    }
    case K::Map: {
      Object members;
      members.reserve(v.as_map()->size());
      for (const auto& [key, item] : *v.as_map()) {
        auto k = key_text(key);
        if (!k) return std::unexpected(std::move(k.error()));
        auto j = from_msgpack(item);
        if (!j) return std::unexpected(std::move(j.error()));
        members.emplace_back(std::move(*k), std::move(*j));
      }
      return Value(sorted_unique(std::move(members)));
    }
  }
  return Value();
}

Value sorted_deep(Value v) {
  if (v.is_array()) {
    for (Value& item : v.as_array()) item = sorted_deep(std::move(item));
  } else if (v.is_object()) {
    Object members = sorted_unique(std::move(v.as_object()));
    for (auto& m : members) m.second = sorted_deep(std::move(m.second));
    return Value(std::move(members));
  }
  return v;
}

}  // namespace ruvo_common::json
