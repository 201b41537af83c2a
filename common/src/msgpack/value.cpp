/*
 * Holds one MessagePack value in a variant, with accessors that return an empty optional or a null
 * pointer when the stored kind differs. It also renders values as debug text, decodes them from
 * bytes and encodes them back. Decoding runs without recursion: read_head reads one scalar or one
 * container header, and read_value keeps the containers still being filled on a heap vector of
 * OpenContainer. A value that is finished moves up into its parent, and the parent closes in turn
 * when full. The Reader's enter and leave calls bracket every container and bound the nesting
 * depth. Encoding recurses through write_value, and any String whose bytes are not valid UTF-8
 * goes out as bin.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ruvo_common/msgpack/value.hpp>
#include <vector>

#include "msgpack/describe.hpp"

namespace ruvo_common::msgpack {

std::optional<bool> Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&storage_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (auto* u = std::get_if<std::uint64_t>(&storage_)) return *u;
  return std::nullopt;  // negatives do not fit
}

// Accepts both integer kinds. An Unsigned value above the int64 maximum, such as 2^63, gives an
// empty optional rather than a wrapped negative number.
std::optional<std::int64_t> Value::as_i64() const {
  if (auto* u = std::get_if<std::uint64_t>(&storage_)) {
    if (std::in_range<std::int64_t>(*u)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (auto* i = std::get_if<std::int64_t>(&storage_)) return *i;
  return std::nullopt;
}

// Accepts both float kinds; a float widens to double exactly, so no value changes.
std::optional<double> Value::as_f64() const {
  if (auto* f = std::get_if<float>(&storage_)) return static_cast<double>(*f);
  if (auto* d = std::get_if<double>(&storage_)) return *d;
  return std::nullopt;
}

// The view points into this Value's own bytes and is valid only while the Value lives unchanged.
std::optional<std::string_view> Value::as_string() const {
  if (auto* s = std::get_if<String>(&storage_)) return std::string_view(s->bytes);
  return std::nullopt;
}

const std::vector<std::uint8_t>* Value::as_binary() const {
  if (auto* b = std::get_if<Binary>(&storage_)) return &b->bytes;
  return nullptr;
}

const Value::Array* Value::as_array() const { return std::get_if<Array>(&storage_); }
const Value::Map* Value::as_map() const { return std::get_if<Map>(&storage_); }
const Value::Ext* Value::as_ext() const { return std::get_if<Ext>(&storage_); }
std::vector<std::uint8_t>* Value::as_binary() {
  if (auto* b = std::get_if<Binary>(&storage_)) return &b->bytes;
  return nullptr;
}
Value::Array* Value::as_array() { return std::get_if<Array>(&storage_); }
Value::Map* Value::as_map() { return std::get_if<Map>(&storage_); }

// Scans the map in order, so with duplicate keys the first match wins. A key that is not a String
// yields an empty optional, which never equals `key`. A Value that is not a map gives nullptr.
const Value* Value::find(std::string_view key) const {
  const Map* m = as_map();
  if (m == nullptr) return nullptr;
  for (const auto& [k, v] : *m) {
    if (k.as_string() == key) return &v;
  }
  return nullptr;
}

namespace {

// Writes each byte in decimal, for example {1, 255} as "[1, 255]", and an empty span as "[]".
void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

// Each case dereferences the accessor that matches the kind just switched on, so none of them can
// be empty. Containers recurse, so depth costs stack here.
void debug_into(std::string& out, const Value& v) {
  switch (v.kind()) {
    // clang-format off
    case Value::Kind::Nil: out += "nil"; break;
    case Value::Kind::Boolean: out += *v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Unsigned: out += std::to_string(*v.as_u64()); break;
    case Value::Kind::Signed: out += std::to_string(*v.as_i64()); break;
    // clang-format on
    case Value::Kind::F32:
    case Value::Kind::F64:
      out += detail::float_text(*v.as_f64());
      break;
    case Value::Kind::String:
      out += detail::quoted(*v.as_string());
      break;
    case Value::Kind::Binary:
      // The 'b' prefix keeps binary apart from an array of small integers: "b[1, 2]" against "[1,
      // 2]".
      out += 'b';
      append_bytes(out, *v.as_binary());
      break;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        debug_into(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : *v.as_map()) {
        if (!first) out += ", ";
        first = false;
        debug_into(out, key);
        out += ": ";
        debug_into(out, item);
      }
      out += '}';
      break;
    }
    case Value::Kind::Ext:
      // An ext renders as its type and then its bytes, for example "ext(5, [1, 2])".
      out += fmt::format("ext({}, ", v.as_ext()->type);
      append_bytes(out, v.as_ext()->data);
      out += ')';
      break;
  }
}

}  // namespace

std::string Value::debug_string() const {
  std::string out;
  debug_into(out, *this);
  return out;
}

namespace {

// A container being filled while reading. The reader keeps these on the heap, not on the call
// stack, so that a value at the full nesting limit costs a few kilobytes of stack at most (a
// recursive reader needs several megabytes for it under the address sanitizer).
constexpr std::size_t kReserveLimit = 16;

// Only one of items and entries is used, chosen by is_map. For a map, key alternates between empty
// and holding a key.
struct OpenContainer {
  bool is_map = false;
  std::uint32_t count = 0;  // elements (array) or entries (map) announced
  Value::Array items;
  Value::Map entries;
  std::optional<Value> key;  // a map key waiting for its value
};

// Reads one scalar into `out` (true), or the header of a container, which it opens on `open`
// (false). An empty container is read whole into `out` (true).
[[nodiscard]] std::expected<bool, ReadError> read_head(Reader& r, Value& out,
                                                       std::vector<OpenContainer>& open) {
  auto m = r.peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  const std::uint8_t marker = *m;
  // These ranges are the positive and negative fixints and the 8- to 64-bit int and uint markers.
  // A negative result becomes Signed and anything else Unsigned, so a non-negative value sent with
  // an int marker decodes as Unsigned.
  if (marker <= 0x7F || marker >= 0xE0 || (marker >= 0xCC && marker <= 0xD3)) {
    auto i = r.read_int();
    if (!i) return std::unexpected(std::move(i.error()));
    out = i->negative ? Value::integer(i->as_i64_bits()) : Value::uinteger(i->bits);
    return true;
  }
  switch (marker) {
    case 0xC0:
      (void)r.read_nil();
      out = Value::nil();
      return true;
    case 0xC2:
    case 0xC3:
      // The peeked marker is already one of the two boolean markers, so the result is used without
      // a check.
      out = Value::boolean(*r.read_bool());
      return true;
    case 0xCA: {
      auto f = r.read_float();
      if (!f) return std::unexpected(std::move(f.error()));
      // read_float returns a double; keeping the float32 kind lets write_value emit four bytes
      // again.
      out = Value::f32(static_cast<float>(*f));
      return true;
    }
    case 0xCB: {
      auto f = r.read_float();
      if (!f) return std::unexpected(std::move(f.error()));
      out = Value::f64(*f);
      return true;
    }
    case 0xC4:
    case 0xC5:
    case 0xC6: {
      auto b = r.read_bin();
      if (!b) return std::unexpected(std::move(b.error()));
      out = Value::binary({b->begin(), b->end()});
      return true;
    }
    default:
      break;
  }
  if ((marker >= 0xA0 && marker <= 0xBF) || (marker >= 0xD9 && marker <= 0xDB)) {
    auto s = r.read_str();
    if (!s) return std::unexpected(std::move(s.error()));
    out = Value::string(std::string(s->begin(), s->end()));
    return true;
  }
  if ((marker >= 0xC7 && marker <= 0xC9) || (marker >= 0xD4 && marker <= 0xD8)) {
    auto e = r.read_ext();
    if (!e) return std::unexpected(std::move(e.error()));
    out = Value::ext(e->type, {e->data.begin(), e->data.end()});
    return true;
  }
  const bool is_map = (marker >= 0x80 && marker <= 0x8F) || marker == 0xDE || marker == 0xDF;
  const bool is_array = (marker >= 0x90 && marker <= 0x9F) || marker == 0xDC || marker == 0xDD;
  // After every other range is taken out, only 0xC1 reaches this point.
  if (!is_map && !is_array) {
    // 0xC1: never used
    return std::unexpected(errors::data_read());
  }
  auto n = is_map ? r.read_map_header() : r.read_array_header();
  if (!n) return std::unexpected(std::move(n.error()));
  // Depth is entered before the empty check, so an empty container at the limit still fails; leave
  // balances it at once.
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  if (*n == 0) {
    r.leave();
    out = is_map ? Value::map({}) : Value::array({});
    return true;
  }
  // A count is only a claim: reserve no more than a few elements up front and let real
  // elements grow the vector. (Reserving what the rest of the input could hold, at each of
  // up to 1,023 nested levels, let a few kilobytes of input claim hundreds of megabytes.)
  const std::size_t cap = std::min<std::size_t>({*n, r.remaining(), kReserveLimit});
  OpenContainer& c = open.emplace_back();
  c.is_map = is_map;
  c.count = *n;
  if (is_map) {
    // A map entry needs at least a key byte and a value byte, so half the cap is reserved: 8 for
    // the example above.
    c.entries.reserve(cap / 2);
  } else {
    c.items.reserve(cap);
  }
  return false;
}

}  // namespace

// Alternates between reading a head and placing finished values. Opening a container goes straight
// back to reading its first element.
[[nodiscard]] std::expected<Value, ReadError> read_value(Reader& r) {
  std::vector<OpenContainer> open;
  Value done;
  while (true) {
    auto complete = read_head(r, done, open);
    if (!complete) return std::unexpected(std::move(complete.error()));
    if (!*complete) continue;  // a container was opened: read its first element
    // Place the finished value in its container; a container that is full is finished in turn.
    while (true) {
      // With no container open, the value just finished is the top-level value.
      if (open.empty()) return done;
      OpenContainer& c = open.back();
      std::size_t filled;
      if (c.is_map) {
        // The first finished value of a pair is kept as the key, and the next one completes the
        // entry.
        if (!c.key) {
          c.key.emplace(std::move(done));
          break;  // the entry's value comes next
        }
        c.entries.emplace_back(std::move(*c.key), std::move(done));
        c.key.reset();
        filled = c.entries.size();
      } else {
        c.items.push_back(std::move(done));
        filled = c.items.size();
      }
      // Example: an array announcing 2 stays open after its first element (1 < 2) and closes on
      // the second. It then becomes `done` and is placed into its parent on the next pass of this
      // loop.
      if (filled < c.count) break;
      done = c.is_map ? Value::map(std::move(c.entries)) : Value::array(std::move(c.items));
      open.pop_back();
      r.leave();
    }
  }
}

// One complete value must use up all of `bytes`; two values back to back fail with trailing_bytes
// even though the first one decoded.
[[nodiscard]] std::expected<Value, ReadError> decode_value(std::span<const std::uint8_t> bytes,
                                                           std::size_t depth_limit) {
  Reader r(bytes, depth_limit);
  auto v = read_value(r);
  if (!v) return v;
  if (!r.at_end()) return std::unexpected(errors::trailing_bytes());
  return v;
}

// Recurses over containers, so stack use grows with nesting, unlike read_value.
void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    // clang-format off
    case Value::Kind::Nil: w.nil(); break;
    case Value::Kind::Boolean: w.boolean(*v.as_bool()); break;
    case Value::Kind::Unsigned: w.uint(*v.as_u64()); break;
    case Value::Kind::Signed: w.sint(*v.as_i64()); break;
    case Value::Kind::F32: w.f32(static_cast<float>(*v.as_f64())); break;
    case Value::Kind::F64: w.f64(*v.as_f64()); break;
    // clang-format on
    case Value::Kind::String: {
      const std::string_view s = *v.as_string();
      // A String that fails the check is written as bin and decodes back as Binary, so such a
      // value does not round-trip with the same kind.
      if (is_utf8(s)) {
        w.str(s);
      } else {
        w.bin({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
      }
      break;
    }
    case Value::Kind::Binary:
      w.bin(*v.as_binary());
      break;
    case Value::Kind::Array:
      // The header takes the element count from size(), and each element follows it in order.
      w.array_header(v.as_array()->size());
      for (const auto& item : *v.as_array()) write_value(w, item);
      break;
    case Value::Kind::Map:
      w.map_header(v.as_map()->size());
      for (const auto& [key, item] : *v.as_map()) {
        write_value(w, key);
        write_value(w, item);
      }
      break;
    case Value::Kind::Ext:
      w.ext(v.as_ext()->type, v.as_ext()->data);
      break;
  }
}

std::vector<std::uint8_t> encode_value(const Value& value) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  write_value(w, value);
  return out;
}

// Checks that the bytes are well-formed UTF-8 and not only well-shaped. The lead byte sets how
// many continuation bytes follow, and the decoded code point must be in range for that length.
bool is_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      // A stray continuation byte (10xxxxxx) or a lead from 0xF8 up is rejected here.
      return false;
    }
    // A sequence needs n + 1 bytes from i; with fewer remaining, it is cut off.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // This rejects overlong forms: C0 80 decodes to 0, below kMin[1] = 0x80. It also rejects
    // points above U+10FFFF and the UTF-16 surrogates.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace ruvo_common::msgpack
