// What the room encryption reads and writes of the room's RPC traffic: skipping MessagePack
// values in a datagram header, the room events that make peer keys obsolete, and the
// "PeerChanged" event text for user data that became readable after a password change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ruvo_common/json/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/msgpack/error.hpp>
#include <ruvo_common/msgpack/reader.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zef::crypto::rpc {

// Moves `cursor` past `count` complete MessagePack values without decoding them (nesting costs
// a counter, not stack). A value cut off by the end of the input, or marker 0xC1, fails; the
// cursor's position is then unspecified.
[[nodiscard]] std::expected<void, ruvo_common::msgpack::ReadError> skip_objects(
    ruvo_common::msgpack::Reader& cursor, std::size_t count);

enum class RoomStatus : std::uint8_t { Joining, Joined, Closed };

struct PeerLeft {
  std::uint32_t peer_id = 0;
};
struct RoomStatusChanged {
  RoomStatus status = RoomStatus::Joining;
  std::string message;  // empty when left out
};
struct PeerChanged {
  std::uint32_t peer_id = 0;
  ruvo_common::json::Value user_data;
};

// One room event text as the cipher reads it: an object whose one key names the variant, its
// body an object (unknown fields skipped, a field given twice an error) or an array of the
// fields in order. A bare variant name, another event name, or anything else that does not
// read as one of the three is an error, which the cipher ignores.
struct Event {
  std::variant<PeerLeft, RoomStatusChanged, PeerChanged> variant;

  [[nodiscard]] static std::expected<Event, ruvo_common::json::Error> parse(std::string_view text);
};

// {"PeerChanged":{"peer_id":N,"user_data":V}} in compact JSON. V is the JSON image of the user
// data when it reads as exactly one MessagePack value (nesting limit 1024) that has one; else
// the array of its byte values.
[[nodiscard]] std::expected<std::string, ruvo_common::json::Error> create_update_user_data(
    std::uint32_t peer_id, std::span<const std::uint8_t> user_data);

}  // namespace zef::crypto::rpc
