// The "PeerChanged" event text the room encryption produces for user data that became readable
// after a password change. The room events that make peer keys obsolete reach the cipher as
// calls of its hook (rpc_filter.hpp), never as text.
#pragma once

#include <cstdint>
#include <expected>
#include <ruvo_common/json/error.hpp>
#include <span>
#include <string>

namespace zef::crypto::rpc {

// {"PeerChanged":{"peer_id":N,"user_data":V}} in compact JSON. V is the JSON image of the user
// data when it reads as exactly one MessagePack value (nesting limit 1024) that has one; else
// the array of its byte values.
[[nodiscard]] std::expected<std::string, ruvo_common::json::Error> create_update_user_data(
    std::uint32_t peer_id, std::span<const std::uint8_t> user_data);

}  // namespace zef::crypto::rpc
