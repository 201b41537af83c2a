/*
 * Serializes a Value tree to compact JSON text with no white space. write_value recurses over the
 * tree, handing numbers to write_number and strings and keys to write_string, which escapes them
 * and replaces bytes that are not valid UTF-8. With sort_keys, object members come out in byte
 * order of their keys, keeping only the last member of each duplicate key, as sorted_unique and
 * find do.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <ruvo_common/json/write.hpp>

#include "json/utf8.hpp"

namespace ruvo_common::json {

// ASCII bytes pass one at a time; any other byte must start a complete sequence accepted by
// utf8::sequence_length. Empty input is valid.
bool is_valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = utf8::sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// NaN and the infinities are spelled NaN, inf and -inf, which are not JSON; write_number never
// passes them here.
std::string format_f64(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // The shortest round-trip digits, laid out as Python's repr does: positional for decimal
  // exponents -4 to 15, scientific otherwise.
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back to d, for example
  // 123.0 as "1.23e+02"; the sign is split off below.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // digits holds the significant digits without the point and exp the decimal exponent of the
  // first one: "1.23e+02" gives "123" and 2.
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  // Scientific output pads the exponent to two digits: 1e-05 stays "1e-05" and 1e16 becomes
  // "1e+16".
  if (exp < -4 || exp >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out.push_back('0');
    out += std::to_string(mag);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
    // Integral values keep a ".0": "123" with exp 2 gives "123.0", and 0.0 gives "0.0".
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
      out += ".0";
    } else {
      // Otherwise the point goes after exp + 1 digits: 1.5 gives "1.5".
      out.append(digits, 0, int_digits);
      out.push_back('.');
      out.append(digits, int_digits);
    }
  }
  return out;
}

// Runs of bytes that need no change are copied in one append by flush; only a quote, backslash,
// control byte or invalid UTF-8 byte ends a run. '/' and 0x7F are written unescaped.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  auto run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), p - run); };
  while (p != end) {
    unsigned char c = *p;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = utf8::sequence_length(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
      flush();
      out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that starts no valid sequence
      // Only the one bad byte is replaced and the scan resumes at the next, so each invalid byte
      // gets its own U+FFFD.
      run = ++p;
      continue;
    }
    flush();
    switch (c) {
      // clang-format off
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      // clang-format on
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    run = ++p;
  }
  flush();
  out.push_back('"');
}

namespace {

void write_number(std::string& out, const Value& v) {
  char buf[32];
  if (v.type() == Value::Type::UInt) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.as_u64());
    out.append(buf, end);
  } else if (v.type() == Value::Type::Int) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.as_i64());
    out.append(buf, end);
  } else if (!std::isfinite(v.as_f64())) {
    out.append("null");
  } else {
    out.append(format_f64(v.as_f64()));
  }
}

void write_value(std::string& out, const Value& v, const WriteOptions& options) {
  switch (v.type()) {
    case Value::Type::Null:
      out.append("null");
      return;
    case Value::Type::Bool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Value::Type::UInt:
    case Value::Type::Int:
    case Value::Type::Float:
      write_number(out, v);
      return;
    case Value::Type::String:
      write_string(out, v.as_string());
      return;
    case Value::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item, options);
      }
      out.push_back(']');
      return;
    }
    case Value::Type::Object: {
      const Object& members = v.as_object();
      out.push_back('{');
      bool first = true;
      auto member = [&](const Member& m) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m.first);
        out.push_back(':');
        write_value(out, m.second, options);
      };
      // Sorts pointers so the Value is left unchanged; the stable sort keeps duplicates in input
      // order and only the last of each is written. Without sort_keys, members, duplicates
      // included, go out in stored order.
      if (options.sort_keys) {
        std::vector<const Member*> order;
        order.reserve(members.size());
        for (const Member& m : members) order.push_back(&m);
        std::stable_sort(order.begin(), order.end(),
                         [](const Member* a, const Member* b) { return a->first < b->first; });
        for (std::size_t i = 0; i < order.size(); ++i) {
          if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
          member(*order[i]);
        }
      } else {
        for (const Member& m : members) member(m);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// Appends to out without clearing it; write does the same into a fresh string.
void write_to(std::string& out, const Value& value, WriteOptions options) {
  write_value(out, value, options);
}

std::string write(const Value& value, WriteOptions options) {
  std::string out;
  write_value(out, value, options);
  return out;
}

}  // namespace ruvo_common::json
