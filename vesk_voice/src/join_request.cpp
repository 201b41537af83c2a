/*
 * Turns the arguments of a room join into the authorization text: a given `authorization` wins,
 * otherwise a key-sorted JSON object is built from the token and the optional arguments. It also
 * converts a channel-mask dict to peer/mask pairs, keeps the build's platform identifiers and
 * normalises the gateway address. Every Python failure is returned as `py::Raised` with the
 * exception already set.
 */
#include "join_request.hpp"

#include <ruvo_common/build_platform.hpp>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/json/write.hpp>

#include "py/json.hpp"

namespace vesk_voice::join_request {
namespace {

namespace json = ruvo_common::json;

using ruvo_common::build_platform::kArch;
using ruvo_common::build_platform::kOs;

// Both nullptr and None count as absent.
bool given(PyObject* obj) { return obj != nullptr && obj != Py_None; }

// [[peer id, mask], ...] in the dict's order; keys as u32, values as u64. The entries are held
// while they are converted, and a dict changed meanwhile is a fault.
[[nodiscard]] std::expected<json::Value, py::Raised> masks_of(PyObject* dict) {
  if (!PyDict_Check(dict)) {
    py::raise_not_instance(dict, "dict");
    return std::unexpected(py::Raised{});
  }
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  json::Array pairs;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    // `PyDict_Next` only lends the entries; owning them keeps them alive if a conversion runs
    // Python code that alters the dict.
    py::PyRef key = py::PyRef::borrow(k), value = py::PyRef::borrow(v);
    uint32_t peer = 0;
    uint64_t mask = 0;
    if (!py::convert(key.get(), peer) || !py::convert(value.get(), mask)) {
      return std::unexpected(py::Raised{});
    }
    // Checked after each conversion, so an insertion or removal made during it stops the walk.
    if (PyDict_GET_SIZE(dict) != size) {
      py::raise_fault("dictionary changed size during iteration");
      return std::unexpected(py::Raised{});
    }
    // For example, {7: 3} adds [7, 3].
    pairs.push_back(json::Value(json::Array{json::Value(peer), json::Value(mask)}));
  }
  return json::Value(std::move(pairs));
}

}  // namespace

[[nodiscard]] std::expected<std::string, py::Raised> authorization_text(
    PyObject* authorization, std::optional<std::string> token, std::optional<std::string> room_name,
    PyObject* user_data, PyObject* parameters, PyObject* channel_masks) {
  if (given(authorization)) {
    // A str is passed through unchecked; any other object is serialised with `to_json`.
    if (PyUnicode_Check(authorization)) {
      std::string text;
      if (!py::convert(authorization, text)) return std::unexpected(py::Raised{});
      return text;
    }
    json::Value value;
    if (!py::to_json(authorization, value)) return std::unexpected(py::Raised{});
    return json::write(value);
  }
  if (!token) {
    py::raise(PyExc_TypeError, "join_room() needs either `token` or `authorization`");
    return std::unexpected(py::Raised{});
  }
  json::Object object;
  object.emplace_back("token", json::Value(std::move(*token)));
  if (room_name) object.emplace_back("room_id", json::Value(std::move(*room_name)));
  // None is skipped like a missing argument. For example, token "t" with room "r" writes
  // {"room_id":"r","token":"t"}.
  for (auto [key, obj] : {std::pair{"user_data", user_data}, std::pair{"parameters", parameters}}) {
    if (!given(obj)) continue;
    json::Value value;
    if (!py::to_json(obj, value)) return std::unexpected(py::Raised{});
    object.emplace_back(key, std::move(value));
  }
  if (given(channel_masks)) {
    auto masks = masks_of(channel_masks);
    if (!masks) return std::unexpected(masks.error());
    object.emplace_back("channel_masks", std::move(*masks));
  }
  return json::write(json::Value(json::sorted_unique(std::move(object))));
}

[[nodiscard]] std::expected<json::Value, py::Raised> channel_masks(PyObject* dict) {
  return masks_of(dict);
}

const std::vector<std::string>& platform_identifiers() {
  // A function-local static: built once, on first call, with thread-safe initialisation.
  static const std::vector<std::string> ids{"zefp-2.0.0",
                                            std::string(kOs) + "-" + std::string(kArch)};
  return ids;
}

[[nodiscard]] std::expected<url::Url, error::VeskError> gateway_url(std::string_view gateway) {
  std::string text(gateway);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(error::invalid_gateway_url(parsed.error()));
  return std::move(*parsed);
}

}  // namespace vesk_voice::join_request
