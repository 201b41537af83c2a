// The parts of VeskConnectionPool.join_room that need no room client: the authorization text
// built from the call's arguments, the platform identifiers added to every join hello, and the
// gateway URL rule.
#pragma once

#include <expected>
#include <optional>
#include <ruvo_common/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "py/class.hpp"
#include "url.hpp"

namespace vesk_voice::join_request {

// The authorization text (GIL held). `authorization` (nullptr or None: absent) is used verbatim
// when it is a str and otherwise converted to JSON; without it, `token` is required (TypeError
// "join_room() needs either `token` or `authorization`") and the object {"channel_masks",
// "parameters", "room_id", "token", "user_data"} is built from the arguments given (None counts
// as absent), compact, keys in ascending byte order at every depth. Conversion errors are
// raised as they come (py::Raised).
[[nodiscard]] std::expected<std::string, py::Raised> authorization_text(
    PyObject* authorization, std::optional<std::string> token, std::optional<std::string> room_name,
    PyObject* user_data, PyObject* parameters, PyObject* channel_masks);

// [[peer id, mask], ...] from a dict of channel masks, in the dict's order: keys as u32, values
// as u64 (the integer conversion's TypeError or OverflowError otherwise; TypeError for a value
// that is no dict). A dict changed while it is walked is a fault.
[[nodiscard]] std::expected<ruvo_common::json::Value, py::Raised> channel_masks(PyObject* dict);

// "zefp-2.0.0" and "{os}-{arch}" of this build ("linux-x86_64"), appended in that order.
const std::vector<std::string>& platform_identifiers();

// The gateway as the room client takes it: used unchanged when it contains "://", otherwise
// with "https://" in front; parsed as a WHATWG URL, or VeskError "invalid gateway URL: {}".
[[nodiscard]] std::expected<url::Url, error::VeskError> gateway_url(std::string_view gateway);

}  // namespace vesk_voice::join_request
