/*
 * Handles user data that is either raw bytes or a structured MessagePack value. Raw bytes go out
 * as a MessagePack bin and as a JSON array of byte values, while structured values pass through
 * the JSON/MessagePack converters.
 */
#include <fmt/format.h>

#include <ruvo_common/api/ruvo/room/user_data.hpp>
#include <ruvo_common/json/msgpack.hpp>

namespace ruvo_common::api::ruvo::room {

void UserData::write_msgpack(msgpack::Writer& w) const {
  if (const Bytes* b = if_binary()) {
    w.bin(b->span());
  } else {
    msgpack::write_value(w, *if_structured());
  }
}

std::expected<UserData, json::Error> UserData::from_json(const json::Value& value) {
  // Tried as Structured first, which every JSON value is; Binary only arises inside the system.
  return structured(json::to_msgpack(value));
}

std::expected<json::Value, json::Error> UserData::to_json() const {
  if (const Bytes* b = if_binary()) {
    json::Array bytes;
    bytes.reserve(b->size());
    // Each byte becomes one JSON number, so bytes 1 and 255 give [1, 255].
    for (std::uint8_t x : *b) bytes.emplace_back(x);
    return json::Value(std::move(bytes));
  }
  return json::from_msgpack(*if_structured());
}

std::string UserData::debug_string() const {
  if (const Bytes* b = if_binary()) {
    // Bytes 1 and 255 give "Binary([1, 255])".
    return fmt::format("Binary([{}])", fmt::join(b->begin(), b->end(), ", "));
  }
  return "Structured(" + if_structured()->debug_string() + ")";
}

}  // namespace ruvo_common::api::ruvo::room
