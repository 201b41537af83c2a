// Value: a dynamic MessagePack value, a tree of nil, boolean, integer (held as uint64 when not
// negative, as int64 when negative), float32, float64, string (raw bytes that may not be
// UTF-8), binary, array, map (an ordered list of key/value pairs; keys of any kind, repeats
// kept) and extension (a type code and bytes). It owns everything it holds.
//
//   auto v = msgpack::Value::map({{msgpack::Value::string("a"), msgpack::Value::integer(1)}});
//   msgpack::encode_value(v);            // 81 A1 61 01
//   msgpack::decode_value(bytes);        // one value, every byte used, depth limit 1024
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/msgpack/error.hpp>
#include <ruvo_common/msgpack/reader.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ruvo_common::msgpack {

class Value {
 public:
  enum class Kind { Nil, Boolean, Unsigned, Signed, F32, F64, String, Binary, Array, Map, Ext };

  using Array = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;
  struct Ext {
    std::int8_t type = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const Ext&, const Ext&) = default;
  };
  // Strings hold raw bytes; keep them apart from binaries by type.
  struct String {
    std::string bytes;
    friend bool operator==(const String&, const String&) = default;
  };
  struct Binary {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Binary&, const Binary&) = default;
  };

  // Nil.
  Value() = default;

  static Value nil() { return Value(); }
  static Value boolean(bool v) { return Value(Storage(v)); }
  // Non-negative values are held as Unsigned, negative ones as Signed.
  static Value integer(std::int64_t v) {
    return v < 0 ? Value(Storage(v)) : Value(Storage(static_cast<std::uint64_t>(v)));
  }
  static Value uinteger(std::uint64_t v) { return Value(Storage(v)); }
  static Value f32(float v) { return Value(Storage(v)); }
  static Value f64(double v) { return Value(Storage(v)); }
  static Value string(std::string bytes) { return Value(Storage(String{std::move(bytes)})); }
  static Value binary(std::vector<std::uint8_t> bytes) {
    return Value(Storage(Binary{std::move(bytes)}));
  }
  static Value array(Array items) { return Value(Storage(std::move(items))); }
  static Value map(Map entries) { return Value(Storage(std::move(entries))); }
  static Value ext(std::int8_t type, std::vector<std::uint8_t> data) {
    return Value(Storage(Ext{type, std::move(data)}));
  }

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool is_nil() const { return kind() == Kind::Nil; }

  // Each accessor gives the content for its kind and nothing (nullopt / nullptr) otherwise.
  std::optional<bool> as_bool() const;
  // Any integer that fits the type.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Either float kind, widened.
  std::optional<double> as_f64() const;
  // The raw bytes of a string (UTF-8 not checked).
  std::optional<std::string_view> as_string() const;
  const std::vector<std::uint8_t>* as_binary() const;
  const Array* as_array() const;
  const Map* as_map() const;
  const Ext* as_ext() const;
  std::vector<std::uint8_t>* as_binary();
  Array* as_array();
  Map* as_map();

  // The value of the first map entry whose key is the string `key`; nullptr when this is not
  // a map or no such entry exists.
  const Value* find(std::string_view key) const;

  // A short text for logs: JSON-like, e.g. {"a": 1, "b": [true, nil]}, binaries as b[1, 2].
  std::string debug_string() const;

  friend bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

 private:
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, float, double,
                               String, Binary, Array, Map, Ext>;
  explicit Value(Storage s) : storage_(std::move(s)) {}

  Storage storage_;
};

// Reads one whole value at the reader's position (nesting counted against its limit).
[[nodiscard]] std::expected<Value, ReadError> read_value(Reader& reader);

// Reads exactly one value from `bytes`: TrailingBytes when bytes are left after it.
[[nodiscard]] std::expected<Value, ReadError> decode_value(
    std::span<const std::uint8_t> bytes, std::size_t depth_limit = Reader::kDefaultDepthLimit);

// Writes `value`: integers in the smallest form (signed forms only for negatives), float32
// and float64 as 0xCA / 0xCB, a string that is valid UTF-8 as str and one that is not as bin,
// maps in stored order with repeats kept. No nesting limit.
void write_value(Writer& writer, const Value& value);
std::vector<std::uint8_t> encode_value(const Value& value);

// Whether `bytes` is valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::span<const std::uint8_t> bytes);
inline bool is_utf8(std::string_view s) {
  return is_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

}  // namespace ruvo_common::msgpack
