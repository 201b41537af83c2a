#include "msgpack/describe.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ruvo_common::msgpack::detail {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      // clang-format off
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // clang-format on
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

[[nodiscard]] std::expected<std::string, ReadError> describe(Reader& r) {
  auto m = r.peek_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  const std::uint8_t marker = *m;
  if (marker <= 0x7F || marker >= 0xE0 || (marker >= 0xCC && marker <= 0xD3)) {
    auto i = r.read_int();
    if (!i) return std::unexpected(std::move(i.error()));
    return i->describe();
  }
  if (marker == 0xCA || marker == 0xCB) {
    auto f = r.read_float();
    if (!f) return std::unexpected(std::move(f.error()));
    return fmt::format("floating point `{}`", float_text(*f));
  }
  if (marker == 0xC2 || marker == 0xC3) return fmt::format("boolean `{}`", marker == 0xC3);
  if (marker == 0xC0) return std::string("unit value");
  if ((marker >= 0xA0 && marker <= 0xBF) || (marker >= 0xD9 && marker <= 0xDB)) {
    auto s = r.read_str();
    if (!s) return std::unexpected(std::move(s.error()));
    return "string " + quoted({reinterpret_cast<const char*>(s->data()), s->size()});
  }
  if (marker >= 0xC4 && marker <= 0xC6) return std::string("byte array");
  if ((marker >= 0x90 && marker <= 0x9F) || marker == 0xDC || marker == 0xDD) {
    return std::string("sequence");
  }
  if ((marker >= 0x80 && marker <= 0x8F) || marker == 0xDE || marker == 0xDF) {
    return std::string("map");
  }
  if ((marker >= 0xC7 && marker <= 0xC9) || (marker >= 0xD4 && marker <= 0xD8)) {
    return std::string("extension");
  }
  return std::unexpected(errors::data_read());  // 0xC1
}

}  // namespace ruvo_common::msgpack::detail
