/*
 * Reads MessagePack values in place as byte slices and writes them in their smallest encodings.
 * value_end walks one value by keeping a count of values still owed, which lets Value's as_array
 * and as_map cut each element out as its own sub-slice without building a tree; the typed readers
 * and the helpers payload and container_head check bounds on every length they read. to_json turns
 * a slice into a JSON image for events, writing bins as hex under "$bin", and Writer::from_json
 * turns that image back into bytes. Writer appends everything to one buffer, which take moves out.
 */
#include "msgpack_scan.hpp"

#include <cstring>

namespace vesk_test_server::mp {

namespace {

// Reads n bytes at pos as a big-endian unsigned number, or nullopt when fewer than n remain. A pos
// past the end is rejected first, so the subtraction cannot wrap. Example: bytes 01 02 at pos 0
// with n 2 give 0x0102 = 258.
std::optional<std::uint64_t> read_be(std::string_view d, std::size_t pos, int n) {
  if (pos > d.size() || d.size() - pos < static_cast<std::size_t>(n)) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | std::uint8_t(d[pos + i]);
  return v;
}

// Lowercase hex, two digits per byte, high nibble first: byte 0xAB gives "ab".
std::string hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Inverse of hex, taking either case; an odd length or any non-hex character gives nullopt instead
// of a partial string.
std::optional<std::string> unhex(std::string_view h) {
  if (h.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    int a = val(h[i]), b = val(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

// Walks the string by lead byte: n is the number of continuation bytes that must follow it. Leads
// 0x80..0xC1 and 0xF5 and above are refused outright, and each following byte must have the form
// 10xxxxxx.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    std::size_t n;
    if (c < 0x80)
      n = 0;
    else if (c >= 0xC2 && c <= 0xDF)
      n = 1;
    else if ((c >> 4) == 0xE)
      n = 2;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 3;
    else
      return false;
    // The lead is at i, so s.size() - i - 1 bytes follow it; fewer than n means the sequence is
    // cut off. Example: "\xE2\x82" has 1 byte after the lead but needs 2, so the result is false.
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n + 1;
  }
  return true;
}

// Header of a container: (count, offset of the first element).
struct Head {
  std::uint64_t count;
  // Offset of the first element: the marker plus the width of the count, so 1 for the fix forms, 3
  // for the 16-bit form and 5 for the 32-bit form.
  std::size_t first;
};

// Decodes the marker and count of a map (map true) or an array; for a map the count is in entries,
// not in keys and values. Any other marker, or count bytes that are cut off, gives nullopt; the
// elements themselves are not checked here.
std::optional<Head> container_head(std::string_view d, bool map) {
  if (d.empty()) return std::nullopt;
  std::uint8_t m = d[0];
  if (map) {
    // A fixmap holds its entry count in the low nibble: 0x83 is a map of 3 entries whose first key
    // starts at offset 1.
    if (m >= 0x80 && m <= 0x8F) return Head{std::uint64_t(m & 0x0F), 1};
    if (m == 0xDE) {
      if (auto n = read_be(d, 1, 2)) return Head{*n, 3};
    }
    if (m == 0xDF) {
      if (auto n = read_be(d, 1, 4)) return Head{*n, 5};
    }
  } else {
    if (m >= 0x90 && m <= 0x9F) return Head{std::uint64_t(m & 0x0F), 1};
    if (m == 0xDC) {
      if (auto n = read_be(d, 1, 2)) return Head{*n, 3};
    }
    if (m == 0xDD) {
      if (auto n = read_be(d, 1, 4)) return Head{*n, 5};
    }
  }
  return std::nullopt;
}

// Payload of a str or bin: (length, offset).
std::optional<std::string_view> payload(std::string_view d, bool str) {
  if (d.empty()) return std::nullopt;
  std::uint8_t m = d[0];
  std::optional<std::uint64_t> len;
  std::size_t off = 0;
  if (str && m >= 0xA0 && m <= 0xBF) {
    len = m & 0x1F;
    off = 1;
  } else if (m == (str ? 0xD9 : 0xC4)) {
    len = read_be(d, 1, 1), off = 2;
  } else if (m == (str ? 0xDA : 0xC5)) {
    len = read_be(d, 1, 2), off = 3;
  } else if (m == (str ? 0xDB : 0xC6)) {
    len = read_be(d, 1, 4), off = 5;
  }
  // An unset len means the marker is of neither kind. The length is compared against what remains
  // after off, so a huge declared length cannot wrap the sum.
  if (!len || d.size() < off || d.size() - off < *len) return std::nullopt;
  return d.substr(off, *len);
}

}  // namespace

// Walks a value without recursion: pending counts the values still to be skipped, starting at 1.
// Each marker uses up one, containers add their elements (two per map entry), and scalars and
// payloads move pos past their bytes. Example: 92 01 A1 78 gives 0x92 adding 2, then fixint 01,
// then A1 skipping one byte, so the result is 4.
[[nodiscard]] std::expected<std::size_t, ScanError> value_end(std::string_view d, std::size_t pos) {
  std::uint64_t pending = 1;
  // Reads an n-byte length and skips the payload plus extra bytes; extra is 1 for ext8/16/32,
  // whose type byte follows the length.
  auto skip_len = [&](int n, std::uint64_t extra) -> std::expected<void, ScanError> {
    auto len = read_be(d, pos, n);
    if (!len) return std::unexpected(ScanError::Incomplete);
    pos += n;
    std::uint64_t total = *len + extra;
    if (total > d.size() - pos) return std::unexpected(ScanError::Incomplete);
    pos += total;
    return {};
  };
  // Adds the declared count times per to pending; per is 2 for maps, because each entry is a key
  // value and a value value.
  auto add_count = [&](int n, std::uint64_t per) -> std::expected<void, ScanError> {
    auto c = read_be(d, pos, n);
    if (!c) return std::unexpected(ScanError::Incomplete);
    pos += n;
    pending += *c * per;
    return {};
  };
  // Skips n bytes, or reports Incomplete when fewer remain; pos never passes the end here, so the
  // subtraction holds.
  auto fixed = [&](std::size_t n) -> std::expected<void, ScanError> {
    if (n > d.size() - pos) return std::unexpected(ScanError::Incomplete);
    pos += n;
    return {};
  };
  while (pending > 0) {
    // Running out while values are still owed means the data stops early, which a caller reading a
    // stream can tell apart from Invalid.
    if (pos >= d.size()) return std::unexpected(ScanError::Incomplete);
    std::uint8_t m = d[pos++];
    --pending;
    std::expected<void, ScanError> r;
    // These markers are whole values of one byte: positive fixint, negative fixint (0xE0 and up),
    // nil, false and true.
    if (m <= 0x7F || m >= 0xE0 || m == 0xC0 || m == 0xC2 || m == 0xC3) continue;
    if (m <= 0x8F) {
      // A fixmap adds two values per entry, one key and one value.
      pending += 2u * (m & 0x0F);
    } else if (m <= 0x9F) {
      pending += m & 0x0F;
    } else if (m <= 0xBF) {
      // A fixstr's length is its low five bits, so 0xBF is followed by 31 bytes.
      r = fixed(m & 0x1F);
    } else {
      switch (m) {
        case 0xC1:
          return std::unexpected(ScanError::Invalid);
        case 0xC4:
        case 0xD9:
          r = skip_len(1, 0);
          break;
        case 0xC5:
        case 0xDA:
          r = skip_len(2, 0);
          break;
        case 0xC6:
        case 0xDB:
          r = skip_len(4, 0);
          break;
        case 0xC7:
          r = skip_len(1, 1);
          break;
        case 0xC8:
          r = skip_len(2, 1);
          break;
        case 0xC9:
          r = skip_len(4, 1);
          break;
        case 0xCA:
          r = fixed(4);
          break;
        case 0xCB:
          r = fixed(8);
          break;
        case 0xCC:
        case 0xD0:
          r = fixed(1);
          break;
        case 0xCD:
        case 0xD1:
          r = fixed(2);
          break;
        case 0xCE:
        case 0xD2:
          r = fixed(4);
          break;
        case 0xCF:
        case 0xD3:
          r = fixed(8);
          break;
        // The fixext forms hold one type byte plus 1, 2, 4, 8 or 16 data bytes, which is why these
        // sizes are one more than a power of two.
        case 0xD4:
          r = fixed(2);
          break;
        case 0xD5:
          r = fixed(3);
          break;
        case 0xD6:
          r = fixed(5);
          break;
        case 0xD7:
          r = fixed(9);
          break;
        case 0xD8:
          r = fixed(17);
          break;
        case 0xDC:
          r = add_count(2, 1);
          break;
        case 0xDD:
          r = add_count(4, 1);
          break;
        case 0xDE:
          r = add_count(2, 2);
          break;
        case 0xDF:
          r = add_count(4, 2);
          break;
        default:
          return std::unexpected(ScanError::Invalid);
      }
    }
    if (!r) return std::unexpected(r.error());
  }
  // pos now points just past the value, so a caller can use it as the start of the next one.
  return pos;
}

std::optional<bool> Value::as_bool() const {
  if (marker() == 0xC2) return false;
  if (marker() == 0xC3) return true;
  return std::nullopt;
}

// Widens every integer form to int64. A uint64 above INT64_MAX gives nullopt here; as_uint reads
// that case itself. The signed forms cast to their narrow type first, which sign-extends: D0 FF
// gives -1, and negative fixint 0xF0 gives -16.
std::optional<std::int64_t> Value::as_int() const {
  std::uint8_t m = marker();
  if (m <= 0x7F) return m;
  if (m >= 0xE0) return static_cast<std::int8_t>(m);
  auto sized = [&](int n) { return read_be(bytes_, 1, n); };
  switch (m) {
    case 0xCC:
      if (auto v = sized(1)) return std::int64_t(*v);
      break;
    case 0xCD:
      if (auto v = sized(2)) return std::int64_t(*v);
      break;
    case 0xCE:
      if (auto v = sized(4)) return std::int64_t(*v);
      break;
    case 0xCF:
      if (auto v = sized(8); v && *v <= std::uint64_t(INT64_MAX)) return std::int64_t(*v);
      break;
    case 0xD0:
      if (auto v = sized(1)) return std::int64_t(std::int8_t(*v));
      break;
    case 0xD1:
      if (auto v = sized(2)) return std::int64_t(std::int16_t(*v));
      break;
    case 0xD2:
      if (auto v = sized(4)) return std::int64_t(std::int32_t(*v));
      break;
    case 0xD3:
      // The 8 bytes are taken as two's complement, so every int64 value comes back unchanged.
      if (auto v = sized(8)) return static_cast<std::int64_t>(*v);
      break;
    default:
      break;
  }
  return std::nullopt;
}

// 0xCF is read directly so values above INT64_MAX survive; every other form goes through as_int,
// and a negative value gives nullopt.
std::optional<std::uint64_t> Value::as_uint() const {
  if (marker() == 0xCF) return read_be(bytes_, 1, 8);
  auto v = as_int();
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

std::optional<std::string_view> Value::as_str() const { return payload(bytes_, true); }
std::optional<std::string_view> Value::as_bin() const { return payload(bytes_, false); }

// Each element's end comes from value_end, so the elements are sub-slices of bytes_. One element
// that is cut off or invalid makes the whole result nullopt; bytes after the last element are not
// looked at.
std::optional<std::vector<Value>> Value::as_array() const {
  auto head = container_head(bytes_, false);
  if (!head) return std::nullopt;
  std::vector<Value> out;
  std::size_t pos = head->first;
  for (std::uint64_t i = 0; i < head->count; ++i) {
    auto end = value_end(bytes_, pos);
    if (!end) return std::nullopt;
    out.emplace_back(bytes_.substr(pos, *end - pos));
    pos = *end;
  }
  return out;
}

// Key and value are scanned as two values in a row; a cut-off key or value fails the whole map.
std::optional<std::vector<std::pair<Value, Value>>> Value::as_map() const {
  auto head = container_head(bytes_, true);
  if (!head) return std::nullopt;
  std::vector<std::pair<Value, Value>> out;
  std::size_t pos = head->first;
  for (std::uint64_t i = 0; i < head->count; ++i) {
    auto kend = value_end(bytes_, pos);
    if (!kend) return std::nullopt;
    auto vend = value_end(bytes_, *kend);
    if (!vend) return std::nullopt;
    out.emplace_back(Value(bytes_.substr(pos, *kend - pos)),
                     Value(bytes_.substr(*kend, *vend - *kend)));
    pos = *vend;
  }
  return out;
}

// Non-string keys give nullopt from as_str and never match. The whole map is parsed on each call,
// so an entry cut off anywhere fails the lookup even when the key comes before it.
std::optional<Value> Value::get(std::string_view key) const {
  auto entries = as_map();
  if (!entries) return std::nullopt;
  for (auto& [k, v] : *entries) {
    if (k.as_str() == key) return v;
  }
  return std::nullopt;
}

std::optional<json> Value::to_json() const {
  std::uint8_t m = marker();
  if (is_nil()) return json(nullptr);
  if (auto b = as_bool()) return json(*b);
  // The unsigned forms become JSON unsigned numbers. The signed forms fall through to as_int, so a
  // signed marker holding a positive number still gives a signed JSON number.
  if (m == 0xCF || (m <= 0x7F) || (m >= 0xCC && m <= 0xCE)) {
    if (auto u = as_uint()) return json(*u);
  }
  if (auto i = as_int()) return json(*i);
  // The float32 bits are read big-endian into an integer, copied into a float and widened to
  // double; the size check makes sure read_be has four bytes to return before it is dereferenced.
  if (m == 0xCA && bytes_.size() >= 5) {
    auto bits = static_cast<std::uint32_t>(*read_be(bytes_, 1, 4));
    float f;
    std::memcpy(&f, &bits, 4);
    return json(static_cast<double>(f));
  }
  if (m == 0xCB && bytes_.size() >= 9) {
    auto bits = *read_be(bytes_, 1, 8);
    double f;
    std::memcpy(&f, &bits, 8);
    return json(f);
  }
  // A string that is not valid UTF-8 gets the same {"$bin": hex} shape as a bin, so from_json
  // turns it back into a bin, not a str.
  if (auto s = as_str()) {
    if (valid_utf8(*s)) return json(std::string(*s));
    return json{{"$bin", hex(*s)}};
  }
  if (auto b = as_bin()) return json{{"$bin", hex(*b)}};
  if (auto a = as_array()) {
    json out = json::array();
    for (auto& e : *a) {
      auto j = e.to_json();
      if (!j) return std::nullopt;
      out.push_back(std::move(*j));
    }
    return out;
  }
  if (auto entries = as_map()) {
    json out = json::object();
    for (auto& [k, v] : *entries) {
      auto kj = k.to_json();
      auto vj = v.to_json();
      if (!kj || !vj) return std::nullopt;
      // A key that is not a string uses its JSON text, so integer key 1 becomes "1"; when two keys
      // give the same text, the later value wins.
      std::string key = kj->is_string() ? kj->get<std::string>() : kj->dump();
      out[key] = std::move(*vj);
    }
    return out;
  }
  // Extensions: fixext 1..16, ext8/16/32.
  std::size_t len = 0, off = 0;
  switch (m) {
    case 0xD4:
      len = 1, off = 1;
      break;
    case 0xD5:
      len = 2, off = 1;
      break;
    case 0xD6:
      len = 4, off = 1;
      break;
    case 0xD7:
      len = 8, off = 1;
      break;
    case 0xD8:
      len = 16, off = 1;
      break;
    case 0xC7:
      if (auto n = read_be(bytes_, 1, 1)) len = *n, off = 2;
      break;
    case 0xC8:
      if (auto n = read_be(bytes_, 1, 2)) len = *n, off = 3;
      break;
    case 0xC9:
      if (auto n = read_be(bytes_, 1, 4)) len = *n, off = 5;
      break;
    default:
      return std::nullopt;
  }
  // off stays 0 only when the ext length could not be read. The data must hold the type byte plus
  // len bytes after off. Example: D4 05 AA gives {"$ext":5,"$bin":"aa"}.
  if (off == 0 || bytes_.size() < off + 1 + len) return std::nullopt;
  return json{{"$ext", static_cast<std::int8_t>(bytes_[off])},
              {"$bin", hex(bytes_.substr(off + 1, len))}};
}

// Writes the low `bytes` bytes of v, most significant first.
void Writer::be(std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A count up to fix_max goes into the marker's low nibble, so map(3) writes 0x83; up to 65535 the
// 16-bit form is used, and anything larger the 32-bit form.
void Writer::head(std::uint8_t fix_base, std::size_t fix_max, std::uint8_t m16, std::uint8_t m32,
                  std::size_t n) {
  if (n <= fix_max) {
    out_.push_back(static_cast<char>(fix_base | n));
  } else if (n <= 0xFFFF) {
    out_.push_back(static_cast<char>(m16));
    be(n, 2);
  } else {
    out_.push_back(static_cast<char>(m32));
    be(n, 4);
  }
}

Writer& Writer::map(std::size_t n) {
  head(0x80, 15, 0xDE, 0xDF, n);
  return *this;
}
Writer& Writer::array(std::size_t n) {
  head(0x90, 15, 0xDC, 0xDD, n);
  return *this;
}
// Example: a 40-byte string is written as D9 28 followed by its bytes.
Writer& Writer::str(std::string_view s) {
  if (s.size() < 32) {
    out_.push_back(static_cast<char>(0xA0 | s.size()));
  } else if (s.size() < 256) {
    out_.push_back(static_cast<char>(0xD9));
    be(s.size(), 1);
  } else if (s.size() < 65536) {
    out_.push_back(static_cast<char>(0xDA));
    be(s.size(), 2);
  } else {
    out_.push_back(static_cast<char>(0xDB));
    be(s.size(), 4);
  }
  out_.append(s);
  return *this;
}
// A bin has no fix form, so even an empty bin takes two bytes, C4 00.
Writer& Writer::bin(std::string_view b) {
  if (b.size() < 256) {
    out_.push_back(static_cast<char>(0xC4));
    be(b.size(), 1);
  } else if (b.size() < 65536) {
    out_.push_back(static_cast<char>(0xC5));
    be(b.size(), 2);
  } else {
    out_.push_back(static_cast<char>(0xC6));
    be(b.size(), 4);
  }
  out_.append(b);
  return *this;
}
// Example: 200 is too big for a positive fixint and is written as CC C8.
Writer& Writer::uint(std::uint64_t v) {
  if (v < 128) {
    out_.push_back(static_cast<char>(v));
  } else if (v < 256) {
    out_.push_back(static_cast<char>(0xCC));
    be(v, 1);
  } else if (v < 65536) {
    out_.push_back(static_cast<char>(0xCD));
    be(v, 2);
  } else if (v <= 0xFFFFFFFFu) {
    out_.push_back(static_cast<char>(0xCE));
    be(v, 4);
  } else {
    out_.push_back(static_cast<char>(0xCF));
    be(v, 8);
  }
  return *this;
}
// Non-negative values use the unsigned forms. Negative values are cast to uint64 and their low
// bytes are written, which is two's complement: -100 writes D0 9C.
Writer& Writer::sint(std::int64_t v) {
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  if (v >= -32) {
    // -32..-1 is written as the single byte itself, 0xE0..0xFF.
    out_.push_back(static_cast<char>(v));
  } else if (v >= -128) {
    out_.push_back(static_cast<char>(0xD0));
    be(static_cast<std::uint64_t>(v), 1);
  } else if (v >= -32768) {
    out_.push_back(static_cast<char>(0xD1));
    be(static_cast<std::uint64_t>(v), 2);
  } else if (v >= INT32_MIN) {
    out_.push_back(static_cast<char>(0xD2));
    be(static_cast<std::uint64_t>(v), 4);
  } else {
    out_.push_back(static_cast<char>(0xD3));
    be(static_cast<std::uint64_t>(v), 8);
  }
  return *this;
}
Writer& Writer::boolean(bool b) {
  out_.push_back(static_cast<char>(b ? 0xC3 : 0xC2));
  return *this;
}
Writer& Writer::nil() {
  out_.push_back(static_cast<char>(0xC0));
  return *this;
}
// Always writes the 9-byte float64 form; it never tries float32.
Writer& Writer::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  out_.push_back(static_cast<char>(0xCB));
  be(bits, 8);
  return *this;
}
Writer& Writer::raw(std::string_view bytes) {
  out_.append(bytes);
  return *this;
}

// An object with exactly one member "$bin" that holds a string becomes a bin. Images with "$ext"
// are not recognised and are written as maps. Any other object becomes a map with string keys. On
// false, out_ keeps whatever was written before the failure.
bool Writer::from_json(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      nil();
      return true;
    case json::value_t::boolean:
      boolean(j.get<bool>());
      return true;
    case json::value_t::number_unsigned:
      uint(j.get<std::uint64_t>());
      return true;
    case json::value_t::number_integer:
      sint(j.get<std::int64_t>());
      return true;
    case json::value_t::number_float:
      f64(j.get<double>());
      return true;
    case json::value_t::string:
      str(j.get_ref<const std::string&>());
      return true;
    case json::value_t::array:
      // The count is written before the elements, matching the header-then-items layout that
      // value_end and container_head read.
      array(j.size());
      for (auto& e : j) {
        if (!from_json(e)) return false;
      }
      return true;
    case json::value_t::object: {
      if (j.size() == 1 && j.contains("$bin") && j["$bin"].is_string()) {
        auto b = unhex(j["$bin"].get<std::string>());
        if (!b) return false;
        bin(*b);
        return true;
      }
      map(j.size());
      for (auto& [k, v] : j.items()) {
        str(k);
        if (!from_json(v)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vesk_test_server::mp
