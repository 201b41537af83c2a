// The "found" half of "invalid type" and "invalid value" texts.
#pragma once

#include <expected>
#include <ruvo_common/msgpack/reader.hpp>
#include <string>

namespace ruvo_common::msgpack::detail {

// Reads the next value's head from `r` (a scratch copy) and names it: "integer `5`",
// "floating point `1.5`", "boolean `true`", "unit value", "string \"x\"", "byte array",
// "sequence", "map", "extension".
[[nodiscard]] std::expected<std::string, ReadError> describe(Reader& r);

// "1.5", "1.0", "inf", "NaN": a float always shown with a decimal point.
std::string float_text(double v);

// A string as a quoted, escaped literal: "\"a\\\"b\"".
std::string quoted(std::string_view s);

}  // namespace ruvo_common::msgpack::detail
