// Reader: a read position over one buffer of MessagePack bytes, with typed reads of exact
// forms and a nesting limit. It is the base of the dynamic value reader (value.hpp), the
// record reader (record.hpp) and the datagram reader.
//
// Failure contract of every read: a marker expected at the end of the input is MarkerRead;
// a value cut off (length field, payload or number bytes missing) is DataRead; a marker of
// another kind than asked for (0xC1 included) is TypeMismatch and consumes nothing; an integer
// outside the asked range is OutOfRange. skip_value and read_value, which take any kind, fail
// on marker 0xC1 with DataRead. After any other failure the position is
// unspecified: callers drop the whole input.
//
// Nesting: the counter starts at the depth limit (1024 by default) and drops by one for every
// map or array entered; a container that drives it to 0 fails with DepthLimit. So 1023
// nested containers read, 1024 do not. skip_value counts the containers it passes too.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/msgpack/error.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ruvo_common::msgpack {

// An integer as read: negative values are held as int64, the others as uint64.
struct Int {
  bool negative = false;
  std::uint64_t bits = 0;  // the value when !negative, else the int64 in two's complement

  static Int from_u64(std::uint64_t v) { return Int{false, v}; }
  static Int from_i64(std::int64_t v) {
    return v < 0 ? Int{true, static_cast<std::uint64_t>(v)}
                 : Int{false, static_cast<std::uint64_t>(v)};
  }
  std::int64_t as_i64_bits() const { return static_cast<std::int64_t>(bits); }

  // The value as T, or nullopt when it lies outside T's range.
  template <std::integral T>
  std::optional<T> to() const {
    if (negative) {
      const std::int64_t v = as_i64_bits();
      if (!std::in_range<T>(v)) return std::nullopt;
      return static_cast<T>(v);
    }
    if (!std::in_range<T>(bits)) return std::nullopt;
    return static_cast<T>(bits);
  }

  // "integer `5`", "integer `-5`".
  std::string describe() const;
};

struct ExtView {
  std::int8_t type = 0;
  std::span<const std::uint8_t> data;
};

class Reader {
 public:
  static constexpr std::size_t kDefaultDepthLimit = 1024;

  explicit Reader(std::span<const std::uint8_t> data, std::size_t depth_limit = kDefaultDepthLimit)
      : data_(data), depth_(depth_limit) {}
  // Over shared bytes, so that read_bin_bytes hands out slices instead of copies.
  explicit Reader(const Bytes& data, std::size_t depth_limit = kDefaultDepthLimit)
      : data_(data.span()), backing_(data), depth_(depth_limit) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ >= data_.size(); }
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }
  std::span<const std::uint8_t> data() const { return data_; }
  // The shared bytes the reader was built over (empty for a plain span).
  const Bytes& backing() const { return backing_; }
  // Moves to `position` (at most data().size()), e.g. past a value found with skip_object.
  void set_position(std::size_t position) { pos_ = std::min(position, data_.size()); }

  // The next marker byte, not consumed; MarkerRead at the end.
  [[nodiscard]] std::expected<std::uint8_t, ReadError> peek_marker() const;

  // Any integer form (positive/negative fixint, uint8-64, int8-64).
  [[nodiscard]] std::expected<Int, ReadError> read_int();
  // Any integer form whose value fits T, else OutOfRange.
  template <std::integral T>
  [[nodiscard]] std::expected<T, ReadError> read_int_as() {
    auto i = read_int();
    if (!i) return std::unexpected(std::move(i.error()));
    if (auto v = i->template to<T>()) return *v;
    return std::unexpected(errors::out_of_range());
  }
  [[nodiscard]] std::expected<void, ReadError> read_nil();
  [[nodiscard]] std::expected<bool, ReadError> read_bool();
  // float32 or float64, widened.
  [[nodiscard]] std::expected<double, ReadError> read_float();
  // fixarray, array16, array32.
  [[nodiscard]] std::expected<std::uint32_t, ReadError> read_array_header();
  // fixmap, map16, map32.
  [[nodiscard]] std::expected<std::uint32_t, ReadError> read_map_header();
  // fixstr, str8/16/32: the raw bytes (not checked for UTF-8).
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, ReadError> read_str();
  // bin8/16/32.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, ReadError> read_bin();
  // read_bin as shared bytes: a slice of the backing buffer when the reader has one.
  [[nodiscard]] std::expected<Bytes, ReadError> read_bin_bytes();
  // fixext 1-16, ext8/16/32.
  [[nodiscard]] std::expected<ExtView, ReadError> read_ext();

  // Moves past one whole value (iteratively; containers count against the depth limit).
  [[nodiscard]] std::expected<void, ReadError> skip_value();

  // A short description of the next value for "invalid type" errors: "integer `5`",
  // "floating point `1.5`", "boolean `true`", "unit value", "string \"x\"", "byte array",
  // "sequence", "map", "extension". Consumes nothing.
  [[nodiscard]] std::expected<std::string, ReadError> describe_next() const;

  // Entering a container lowers the nesting counter; DepthLimit when it reaches 0.
  [[nodiscard]] std::expected<void, ReadError> enter();
  void leave() { ++depth_; }

 private:
  [[nodiscard]] std::expected<void, ReadError> skip_value_in(std::vector<std::uint64_t>& open);
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, ReadError> take(std::size_t n);
  [[nodiscard]] std::expected<std::uint64_t, ReadError> take_be(std::size_t n);
  [[nodiscard]] std::expected<std::uint32_t, ReadError> read_length(
      std::uint8_t marker, std::uint8_t fix_lo, std::uint8_t fix_hi, std::uint8_t m8,
      std::uint8_t m16, std::uint8_t m32);

  std::span<const std::uint8_t> data_;
  Bytes backing_;
  std::size_t pos_ = 0;
  std::size_t depth_;
};

}  // namespace ruvo_common::msgpack
