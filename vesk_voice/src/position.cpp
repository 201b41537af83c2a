/*
 * Defines the read-only Python class VeskPosition, whose state holds x, y, z as floats and the
 * channel number copied from a ruvo_common Position when it is wrapped. Its repr prints each
 * coordinate as the shortest text that reads back as the same float, in positional form.
 */
#include "position.hpp"

#include <charconv>
#include <string>

namespace vesk_voice::decoder {
namespace {

// The shortest decimal text that reads back as the same 32-bit float, in positional notation:
// 1.0 -> "1", -2.5 -> "-2.5", 0.0625 -> "0.0625", 2^27 -> "134217730" (fewest significant
// digits, padded with zeros, never an exponent).
std::string float_text(float v) {
  char buf[32];
  // Without a precision, to_chars gives the shortest round-trip digits, in the form d.ddde±XX; 32
  // bytes hold any float in that form.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-1.2345e+08"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  // Drops the point: "1.2345e+08" gives digits "12345" and exponent 8.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Zero prints as "0", and negative zero as "-0" since the sign was taken off first.
  if (digits == "0") return out + "0";
  // 0.0625 is "6.25e-02": digits "625", point -1, giving "0." + "0" + "625"; 2^27 is
  // "1.3421773e+08": eight digits, point 9, padded to "134217730".
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string repr_text(const PositionValue& p) {
  // std::to_string promotes the uint8_t channel, so it prints as a number rather than a character.
  return "VeskPosition(channel=" + std::to_string(p.channel) + ", x=" + float_text(p.x) +
         ", y=" + float_text(p.y) + ", z=" + float_text(p.z) + ")";
}

}  // namespace

void PositionSpec::define(py::Builder<PositionSpec>& c) {
  c.readonly<&PositionValue::x>("x", nullptr);
  c.readonly<&PositionValue::y>("y", nullptr);
  c.readonly<&PositionValue::z>("z", nullptr);
  c.readonly<&PositionValue::channel>("channel", "Channel index in range 0..=63");
  c.repr<&repr_text>();
}

PyTypeObject* position_class() { return py::Class<PositionSpec>::type(); }

PyObject* new_position(const ruvo_common::position::Position& position) {
  // Field order follows PositionValue: x, y, z, then channel.
  return py::Class<PositionSpec>::wrap(PositionValue{
      position.x.to_f32(), position.y.to_f32(), position.z.to_f32(), position.channel.value()});
}

}  // namespace vesk_voice::decoder
