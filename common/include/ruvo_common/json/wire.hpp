// JSON forms of the small wire types, for records read from JSON (the join hello, calls):
//   PeerId          an integer 0 to 2^32 - 1
//   ChannelMask     an integer 0 to 2^64 - 1
//   ChannelMaskPair [peer id, mask]
//   FixedCoord      {"bits": raw} or [raw], raw a signed 32-bit integer
//   Position        {"x": .., "y": .., "z": .., "channel": n} (keys also "0" to "3") or
//                   [x, y, z, channel]; the channel below 64 ("invalid channel")
// and their JSON images (objects with keys in ascending order).
#pragma once

#include <expected>
#include <ruvo_common/channel.hpp>
#include <ruvo_common/ids.hpp>
#include <ruvo_common/json/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/position.hpp>

namespace ruvo_common::json::wire {

[[nodiscard]] std::expected<api::PeerId, Error> read_peer_id(const Value& v);
[[nodiscard]] std::expected<channel::ChannelMaskPair, Error> read_channel_mask_pair(const Value& v);
[[nodiscard]] std::expected<position::FixedCoord, Error> read_fixed_coord(const Value& v);
[[nodiscard]] std::expected<position::Position, Error> read_position(const Value& v);

Error list_type_error(const Value& v);

// A list given as an array, each element read by `read_item`; anything else is "invalid type:
// ..., expected a sequence".
template <class T, class ReadItem>
[[nodiscard]] std::expected<std::vector<T>, Error> read_list(const Value& v, ReadItem&& read_item) {
  const Array* items = v.if_array();
  if (!items) return std::unexpected(list_type_error(v));
  std::vector<T> out;
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto item = read_item((*items)[i]);
    if (!item) return std::unexpected(std::move(item.error()).within(i));
    out.push_back(std::move(*item));
  }
  return out;
}

Value to_json(api::PeerId id);
Value to_json(const channel::ChannelMaskPair& pair);
Value to_json(const position::Position& p);  // {"channel":n,"x":{"bits":..},"y":..,"z":..}

}  // namespace ruvo_common::json::wire
