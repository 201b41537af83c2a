#include "position.hpp"

#include <charconv>
#include <string>

#include "py/convert.hpp"
#include "py/type.hpp"

namespace vesk_voice::decoder {
namespace {

struct PositionValue {
  float x, y, z;
  uint8_t channel;
};
using Obj = py::Object<PositionValue>;

constexpr const char* kDoc = "A 3D position on a channel, as carried in a datagram header.";

// The shortest decimal text that reads back as the same 32-bit float, in positional notation:
// 1.0 -> "1", -2.5 -> "-2.5", 0.0625 -> "0.0625", 2^27 -> "134217730" (fewest significant
// digits, padded with zeros, never an exponent).
std::string float_text(float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-1.2345e+08"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return out + "0";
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

PyObject* position_repr(PyObject* self) {
  const auto& p = py::value_of<PositionValue>(self);
  std::string text = "VeskPosition(channel=" + std::to_string(p.channel) +
                     ", x=" + float_text(p.x) + ", y=" + float_text(p.y) +
                     ", z=" + float_text(p.z) + ")";
  return py::to_py(std::string_view(text));
}

PyObject* get_x(PyObject* self, void*) {
  return py::to_py(static_cast<double>(py::value_of<PositionValue>(self).x));
}
PyObject* get_y(PyObject* self, void*) {
  return py::to_py(static_cast<double>(py::value_of<PositionValue>(self).y));
}
PyObject* get_z(PyObject* self, void*) {
  return py::to_py(static_cast<double>(py::value_of<PositionValue>(self).z));
}
PyObject* get_channel(PyObject* self, void*) {
  return py::to_py(py::value_of<PositionValue>(self).channel);
}

PyGetSetDef getset[] = {
    {"x", get_x, nullptr, nullptr, nullptr},
    {"y", get_y, nullptr, nullptr, nullptr},
    {"z", get_z, nullptr, nullptr, nullptr},
    {"channel", get_channel, nullptr, "Channel index in range 0..=63", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<PositionValue>)},
    {Py_tp_repr, reinterpret_cast<void*>(position_repr)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

py::ProcessType g_type{
    [] { return py::create_class({"VeskPosition", kDoc, sizeof(Obj), slots}); }};

}  // namespace

PyTypeObject* position_class() { return g_type.get(); }

PyObject* new_position(const ruvo_common::position::Position& position) {
  PyTypeObject* type = position_class();
  if (type == nullptr) return nullptr;
  return py::new_object<PositionValue>(
      type, PositionValue{position.x.to_f32(), position.y.to_f32(), position.z.to_f32(),
                          position.channel.value()});
}

}  // namespace vesk_voice::decoder
