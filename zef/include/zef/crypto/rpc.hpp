// What the room encryption reads and writes of the room's RPC traffic: skipping MessagePack
// values in a datagram header, and the "PeerChanged" event text for user data that became
// readable after a password change. The room events that make peer keys obsolete reach the
// cipher as calls of its hook (rpc_filter.hpp), never as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ruvo_common/json/error.hpp>
#include <ruvo_common/msgpack/error.hpp>
#include <ruvo_common/msgpack/reader.hpp>
#include <span>
#include <string>

namespace zef::crypto::rpc {

// Moves `cursor` past `count` complete MessagePack values without decoding them (nesting costs
// a counter, not stack). A value cut off by the end of the input, or marker 0xC1, fails; the
// cursor's position is then unspecified.
[[nodiscard]] std::expected<void, ruvo_common::msgpack::ReadError> skip_objects(
    ruvo_common::msgpack::Reader& cursor, std::size_t count);

// {"PeerChanged":{"peer_id":N,"user_data":V}} in compact JSON. V is the JSON image of the user
// data when it reads as exactly one MessagePack value (nesting limit 1024) that has one; else
// the array of its byte values.
[[nodiscard]] std::expected<std::string, ruvo_common::json::Error> create_update_user_data(
    std::uint32_t peer_id, std::span<const std::uint8_t> user_data);

}  // namespace zef::crypto::rpc
