#include <charconv>
#include <cmath>
#include <ruvo_common/json/msgpack.hpp>
#include <ruvo_common/json/write.hpp>
#include <string>
#include <vector>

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

namespace {

// A value that holds no other value.
Value scalar_from_msgpack(const msgpack::Value& v) {
  using K = msgpack::Value::Kind;
  switch (v.kind()) {
    case K::Boolean:
      return Value(*v.as_bool());
    case K::Unsigned:
      return Value(*v.as_u64());
    case K::Signed:
      return Value(*v.as_i64());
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
    default:
      return Value();
  }
}

// An array or map being converted. Kept on the heap, not the call stack: a value at
// MessagePack's nesting limit (1,023 levels) would need megabytes of stack under the address
// sanitizer if converted recursively.
struct OpenContainer {
  const msgpack::Value* source = nullptr;
  std::size_t next = 0;  // the next element or entry to convert
  Array items;
  Object members;
  std::string key;  // the key of the entry being converted
};

}  // namespace

std::expected<Value, Error> from_msgpack(const msgpack::Value& root) {
  std::vector<OpenContainer> open;
  const msgpack::Value* next = &root;
  Value done;
  while (true) {
    bool complete = false;
    if (next->as_array() != nullptr || next->as_map() != nullptr) {
      OpenContainer& c = open.emplace_back();
      c.source = next;
      if (const auto* a = next->as_array()) c.items.reserve(a->size());
      if (const auto* m = next->as_map()) c.members.reserve(m->size());
    } else {
      done = scalar_from_msgpack(*next);
      complete = true;
    }
    // Place finished values in their containers until one has an element left to convert.
    while (true) {
      if (complete) {
        if (open.empty()) return done;
        OpenContainer& c = open.back();
        if (c.source->as_array() != nullptr) {
          c.items.push_back(std::move(done));
        } else {
          c.members.emplace_back(std::move(c.key), std::move(done));
        }
        complete = false;
      }
      OpenContainer& c = open.back();
      if (const auto* a = c.source->as_array()) {
        if (c.next < a->size()) {
          next = &(*a)[c.next++];
          break;
        }
        done = Value(std::move(c.items));
      } else {
        const auto& m = *c.source->as_map();
        if (c.next < m.size()) {
          const auto& [key, item] = m[c.next++];
          auto k = key_text(key);
          if (!k) return std::unexpected(std::move(k.error()));
          c.key = std::move(*k);
          next = &item;
          break;
        }
        done = Value(sorted_unique(std::move(c.members)));
      }
      open.pop_back();
      complete = true;
    }
  }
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
