/*
 * Converts between JSON Values and MessagePack. to_msgpack and write_msgpack go from JSON to
 * MessagePack. from_msgpack builds a JSON Value, and write_json writes JSON text straight from
 * MessagePack using the same mapping: non-string keys become text, invalid UTF-8 and binary become
 * byte arrays, ext becomes [type, bytes], and non-finite floats become null. Both readers walk
 * nesting with an explicit stack of open containers instead of recursion.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <ruvo_common/json/msgpack.hpp>
#include <ruvo_common/json/write.hpp>
#include <string>
#include <vector>

namespace ruvo_common::json {

// Object entries keep their stored order, and each entry is emitted, duplicates included; nesting
// is converted recursively.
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
      // Unlike to_msgpack, entries are written as sorted_unique returns them, and the map header
      // counts that result.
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

// Produces one number per byte, so an empty span gives [].
Value bytes_array(std::span<const std::uint8_t> bytes) {
  Array items;
  items.reserve(bytes.size());
  for (std::uint8_t b : bytes) items.emplace_back(b);
  return Value(std::move(items));
}

[[nodiscard]] std::expected<std::string, Error> key_text(const msgpack::Value& key) {
  using K = msgpack::Value::Kind;
  switch (key.kind()) {
    case K::String: {
      std::string_view s = *key.as_string();
      // Invalid UTF-8 falls through to the "key must be a string" error.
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
  // Reached for nil, array, map, binary and ext keys, and for strings that are not valid UTF-8.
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
      // An ext becomes [type, [bytes...]], with the type as a signed integer.
      return Value(Array{Value(static_cast<std::int64_t>(ext.type)), bytes_array(ext.data)});
    }
    default:
      // Nil and any other kind become JSON null.
      return Value();
  }
}

// An array or map being converted. Kept on the heap, not the call stack: a value at
// MessagePack's nesting limit (1,023 levels) would need megabytes of stack under the address
// sanitizer if converted recursively.
struct OpenContainer {
  const msgpack::Value* source = nullptr;
  // Indexes into the source array or map; reaching its size means the container is finished.
  std::size_t next = 0;  // the next element or entry to convert
  Array items;
  Object members;
  std::string key;  // the key of the entry being converted
};

}  // namespace

// Example, [1,[2]]: the outer array is opened and 1 is placed in it; [2] is opened and 2 is
// placed; [2] closes and goes into the outer array, which then closes. With the stack empty, that
// value is returned. An invalid map key ends the whole conversion with its error.
[[nodiscard]] std::expected<Value, Error> from_msgpack(const msgpack::Value& root) {
  std::vector<OpenContainer> open;
  const msgpack::Value* next = &root;
  Value done;
  while (true) {
    bool complete = false;
    // A container is only opened here; the inner loop below picks its first element, or closes it
    // at once when it is empty.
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
          // c.key was set when this entry was opened below.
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
        // The members are collected in source order and handed to sorted_unique, just as
        // write_json orders map entries.
        done = Value(sorted_unique(std::move(c.members)));
      }
      open.pop_back();
      complete = true;
    }
  }
}

namespace {

// [b0,b1,...] with the room for it made once: a large binary's text is most of the output.
void write_bytes_array(std::string& out, std::span<const std::uint8_t> bytes) {
  // Two brackets, size − 1 commas and each byte's digit count. Example: [7,42,255] needs 2 + 2 + 1
  // + 2 + 3 = 10 characters.
  std::size_t length = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
  for (std::uint8_t b : bytes) length += b < 10 ? 1 : b < 100 ? 2 : 3;
  const std::size_t needed = out.size() + length;
  // Growing to at least 1.5 times the capacity keeps repeated calls amortised instead of
  // reallocating for each array.
  if (needed > out.capacity()) out.reserve(std::max(needed + needed / 16, out.capacity() * 3 / 2));
  out.push_back('[');
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(',');
    // A byte needs at most 3 digits, which fits buf.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, bytes[i]);
    out.append(buf, end);
  }
  out.push_back(']');
}

void write_float(std::string& out, double d) {
  if (std::isfinite(d)) {
    out += format_f64(d);
  } else {
    out += "null";
  }
}

template <class T>
void write_integer(std::string& out, T n) {
  // 24 bytes hold the longest 64-bit value, 20 characters including a minus sign.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void write_scalar(std::string& out, const msgpack::Value& v) {
  using K = msgpack::Value::Kind;
  switch (v.kind()) {
    case K::Boolean:
      out += *v.as_bool() ? "true" : "false";
      return;
    case K::Unsigned:
      write_integer(out, *v.as_u64());
      return;
    case K::Signed:
      write_integer(out, *v.as_i64());
      return;
    case K::F32:
    case K::F64:
      write_float(out, *v.as_f64());
      return;
    case K::String: {
      std::string_view s = *v.as_string();
      if (is_valid_utf8(s)) {
        write_string(out, s);
      } else {
        write_bytes_array(out, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
      }
      return;
    }
    case K::Binary:
      write_bytes_array(out, *v.as_binary());
      return;
    case K::Ext: {
      const auto& ext = *v.as_ext();
      out.push_back('[');
      write_integer(out, static_cast<std::int64_t>(ext.type));
      out.push_back(',');
      write_bytes_array(out, ext.data);
      out.push_back(']');
      return;
    }
    // Nil and any other kind are written as null.
    default:
      out += "null";
      return;
  }
}

// An array or map being written; on the heap for the same reason as OpenContainer.
struct OpenWrite {
  const msgpack::Value* source = nullptr;
  std::size_t next = 0;            // the next element, or the next place in `order`
  std::vector<std::string> keys;   // a map's key texts, by entry
  // Indexes into `keys`, so equal key texts from different key kinds, such as 1 and "1", count as
  // duplicates.
  std::vector<std::size_t> order;  // a map's entries to write: ascending keys, last one wins
};

}  // namespace

// Writes the same JSON that from_msgpack followed by the JSON writer would give, without building
// a Value. Elements are separated by commas as each one is started. On failure, text already
// appended stays in `out`.
[[nodiscard]] std::expected<void, Error> write_json(std::string& out, const msgpack::Value& root) {
  std::vector<OpenWrite> open;
  const msgpack::Value* next = &root;
  for (;;) {
    if (next != nullptr) {
      if (next->as_array() != nullptr) {
        out.push_back('[');
        open.emplace_back().source = next;
      } else if (const auto* map = next->as_map()) {
        OpenWrite c;
        c.source = next;
        c.keys.reserve(map->size());
        for (const auto& entry : *map) {
          // All of a map's keys are converted before '{' is written, so a bad key is reported
          // before any of that map's text.
          auto key = key_text(entry.first);
          if (!key) return std::unexpected(std::move(key.error()));
          c.keys.push_back(std::move(*key));
        }
        std::vector<std::size_t> sorted(map->size());
        for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
        // stable_sort keeps equal keys in source order, so the last entry of a run is the last in
        // the source. Example: keys b, a, b give [1,0,2]; entry 0 is dropped and the order is
        // [1,2].
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&](std::size_t a, std::size_t b) { return c.keys[a] < c.keys[b]; });
        for (std::size_t i = 0; i < sorted.size(); ++i) {
          if (i + 1 < sorted.size() && c.keys[sorted[i + 1]] == c.keys[sorted[i]]) {
            // Not written, but from_msgpack converts it all the same: its failures count.
            std::string unused;
            // This check recurses into the dropped value, unlike the explicit stack used for
            // written values.
            auto checked = write_json(unused, (*map)[sorted[i]].second);
            if (!checked) return checked;
            continue;
          }
          c.order.push_back(sorted[i]);
        }
        out.push_back('{');
        open.push_back(std::move(c));
      } else {
        write_scalar(out, *next);
      }
      // Clearing next means the following pass only continues or closes the container on top of
      // the stack.
      next = nullptr;
    }
    if (open.empty()) return {};
    OpenWrite& c = open.back();
    if (const auto* array = c.source->as_array()) {
      if (c.next < array->size()) {
        if (c.next != 0) out.push_back(',');
        next = &(*array)[c.next++];
        continue;
      }
      out.push_back(']');
    } else {
      if (c.next < c.order.size()) {
        if (c.next != 0) out.push_back(',');
        const std::size_t entry = c.order[c.next++];
        write_string(out, c.keys[entry]);
        out.push_back(':');
        next = &(*c.source->as_map())[entry].second;
        continue;
      }
      out.push_back('}');
    }
    open.pop_back();
  }
}

// Recursively orders every object through sorted_unique. Arrays keep their element order, but
// their elements are processed too.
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
