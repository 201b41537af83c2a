// HelloRoom: the join request a client sends at the start of every room session (as the body
// of BidiHello), read from the authorization JSON and shown as JSON in diagnostics.
#pragma once

#include <expected>
#include <optional>
#include <ruvo_common/api/ruvo/room/user_data.hpp>
#include <ruvo_common/channel.hpp>
#include <ruvo_common/json/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <ruvo_common/position.hpp>
#include <string>
#include <vector>

namespace ruvo_common::api::ruvo::room {

struct HelloRoom {
  std::string token;
  std::optional<std::string> room_id;
  UserData user_data;       // default: Binary with no bytes
  json::Object parameters;  // ascending key order, one member per key
  std::vector<channel::ChannelMaskPair> channel_masks;
  std::vector<position::Position> positions;
  std::vector<std::string> platform_identifiers;

  // A map of "token" and every field that is not empty, in field order. A present room id is
  // written even when empty; user data is left out only as Binary with no bytes.
  void write_msgpack(msgpack::Writer& w) const;

  // An object keyed by field name ("token" required, the others default when missing, keys
  // naming no field ignored) or an array of 2 to 7 fields in order. Record errors have no
  // position (the value was parsed elsewhere).
  [[nodiscard]] static std::expected<HelloRoom, json::Error> from_json(const json::Value& value);

  // The diagnostics object, keys in ascending order, empty fields left out as when written.
  // Fails only on user data whose map keys JSON cannot hold.
  [[nodiscard]] std::expected<json::Value, json::Error> to_json() const;

  friend bool operator==(const HelloRoom&, const HelloRoom&) = default;
};

}  // namespace ruvo_common::api::ruvo::room
