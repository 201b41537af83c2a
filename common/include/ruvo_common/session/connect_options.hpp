// The JSON form of the relaxed certificate checks a room may ask for (the join parameter
// "__internal").
#pragma once

#include <expected>
#include <ruvo_common/json/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/quic/connect.hpp>

namespace ruvo_common::session {

// {"allow_invalid_certificates": bool, "allow_invalid_hostnames": bool} (each optional,
// missing or null reads as false, other keys ignored, a key given twice an error) or an array
// of at most two booleans in that order. Any other value: an error expecting
// "struct ConnectOptions".
[[nodiscard]] std::expected<quic::connect::ConnectOptions, json::Error> connect_options_from_json(
    const json::Value& v);

}  // namespace ruvo_common::session
