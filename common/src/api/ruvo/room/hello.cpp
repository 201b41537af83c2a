/*
 * Converts a room hello between its in-memory form, JSON and MessagePack. from_json hands the
 * input to de::read_record, which passes each present field to a callback by its index in kFields,
 * so the switch cases must follow that table's order. write_msgpack and to_json both leave out
 * every optional field that is empty, so the two encodings carry the same fields. to_json adds its
 * keys in alphabetical order.
 */
#include <ruvo_common/api/ruvo/room/hello.hpp>
#include <ruvo_common/json/de.hpp>
#include <ruvo_common/json/msgpack.hpp>
#include <ruvo_common/json/wire.hpp>
#include <ruvo_common/msgpack/wire.hpp>

namespace ruvo_common::api::ruvo::room {
namespace {

namespace de = json::de;
using json::Error;

// Adding, removing or reordering an entry shifts the indexes the from_json switch relies on, so
// its cases must be renumbered to match.
constexpr de::Field kFields[] = {
    {"token", true, false},
    {"room_id", false, false},
    {"user_data", false, true},
    {"parameters", false, true},
    {"channel_masks", false, true},
    {"positions", false, true},
    {"platform_identifiers", false, true},
};
constexpr de::Record kRecord{"struct HelloRoom", "struct HelloRoom with 7 elements", kFields};

// Moves a successful read into field, or passes a failed one's error through and leaves field
// untouched.
template <class T>
[[nodiscard]] std::expected<void, Error> take(T& field, std::expected<T, Error> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  field = std::move(*r);
  return {};
}

}  // namespace

void HelloRoom::write_msgpack(msgpack::Writer& w) const {
  // An empty binary user_data counts as absent, so it is neither counted nor written.
  const bool has_user_data = !user_data.is_empty_binary();
  // The header counts token plus each optional field that is present, so it must match the pairs
  // written below. For example, a hello with only token and room_id gives 2, and any mismatch
  // leaves the map unreadable.
  w.map_header(1 + room_id.has_value() + has_user_data + !parameters.empty() +
               !channel_masks.empty() + !positions.empty() + !platform_identifiers.empty());
  w.str("token").str(token);
  if (room_id) w.str("room_id").str(*room_id);
  if (has_user_data) {
    w.str("user_data");
    user_data.write_msgpack(w);
  }
  if (!parameters.empty()) {
    w.str("parameters");
    // parameters is wrapped in a json::Value and written through the JSON-to-MessagePack writer.
    json::write_msgpack(w, json::Value(parameters));
  }
  if (!channel_masks.empty()) {
    w.str("channel_masks").array_header(channel_masks.size());
    for (const auto& pair : channel_masks) msgpack::write(w, pair);
  }
  if (!positions.empty()) {
    w.str("positions").array_header(positions.size());
    for (const auto& p : positions) msgpack::write(w, p);
  }
  if (!platform_identifiers.empty()) {
    w.str("platform_identifiers").array_header(platform_identifiers.size());
    for (const auto& id : platform_identifiers) w.str(id);
  }
}

std::expected<HelloRoom, Error> HelloRoom::from_json(const json::Value& value) {
  HelloRoom h;
  auto r = de::read_record(
      value, kRecord, [&](std::size_t i, const json::Value& v) -> std::expected<void, Error> {
        switch (i) {
          case 0:
            return take(h.token, de::read_string(v));
          case 1:
            // A JSON null clears room_id, so null and a missing key both end with no room id.
            if (v.is_null()) {
              h.room_id.reset();
              return {};
            }
            {
              auto s = de::read_string(v);
              if (!s) return std::unexpected(std::move(s.error()));
              h.room_id = std::move(*s);
              return {};
            }
          case 2:
            return take(h.user_data, UserData::from_json(v));
          case 3:
            // Anything but an object is refused, and the stored copy is the sorted_deep form of
            // the value.
            if (!v.is_object()) return std::unexpected(de::invalid_type(v, "a map"));
            h.parameters = json::sorted_deep(v).as_object();
            return {};
          case 4:
            return take(h.channel_masks, json::wire::read_list<channel::ChannelMaskPair>(
                                             v, json::wire::read_channel_mask_pair));
          case 5:
            return take(h.positions,
                        json::wire::read_list<position::Position>(v, json::wire::read_position));
          // Index 6, platform_identifiers, the last entry of kFields.
          default:
            return take(h.platform_identifiers,
                        json::wire::read_list<std::string>(v, de::read_string));
        }
      });
  // An error in any field ends the whole read, and no partial hello is returned.
  if (!r) return std::unexpected(std::move(r.error()));
  return h;
}

std::expected<json::Value, Error> HelloRoom::to_json() const {
  json::Object o;
  if (!channel_masks.empty()) {
    json::Array masks;
    for (const auto& pair : channel_masks) masks.push_back(json::wire::to_json(pair));
    o.emplace_back("channel_masks", std::move(masks));
  }
  if (!parameters.empty()) o.emplace_back("parameters", json::sorted_deep(json::Value(parameters)));
  if (!platform_identifiers.empty()) {
    json::Array ids(platform_identifiers.begin(), platform_identifiers.end());
    o.emplace_back("platform_identifiers", std::move(ids));
  }
  if (!positions.empty()) {
    json::Array ps;
    for (const auto& p : positions) ps.push_back(json::wire::to_json(p));
    o.emplace_back("positions", std::move(ps));
  }
  if (room_id) o.emplace_back("room_id", *room_id);
  o.emplace_back("token", token);
  // user_data is the only field whose conversion can fail, and its error replaces the whole
  // result.
  if (!user_data.is_empty_binary()) {
    auto u = user_data.to_json();
    if (!u) return std::unexpected(std::move(u.error()));
    o.emplace_back("user_data", std::move(*u));
  }
  return json::Value(std::move(o));
}

}  // namespace ruvo_common::api::ruvo::room
