// What a member may ask the server to relay. The server hands a member's user data (in its
// join hello or a ChangeSelf call) and messages (SendMessage) to the other members inside one
// room-stream event each, and a member's reader takes at most room_stream::kMaxValueBytes of
// one value: a larger event is passed over by every receiver. Such a call is refused before
// anything is sent, so that the sender learns of it instead of the others losing it.
//
// The size of the relayed event is worked out from the loopback server's event forms with
// every variable field at its widest (the peer id as a 32-bit integer), the relayed data in
// the form the room sends it (packed, through the RPC filter: a binary value), and `overhead`
// added to the packed bytes for what the RPC filter may add (a cipher's envelope).
//
//   PeerJoined      81 "PeerJoined" 82 "peer_id" u32 "user_data" <bin>
//   PeerChanged     81 "PeerChanged" 8n "peer_id" u32 <the call's peer change entries>
//   MessageReceived 81 "MessageReceived" 82 "sender_peer_id" u32 "message" <bin>
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ruvo_common/api/ruvo/room/call.hpp>
#include <ruvo_common/api/ruvo/room/user_data.hpp>
#include <ruvo_common/error.hpp>
#include <ruvo_common/room/cipher_hook.hpp>

namespace ruvo_client_lib::room {

enum class RelayErrorKind {
  TooLarge,  // "{what} too large: the other members would receive it in {n} bytes, more than
             // the {bound} they read of one event"
};
using RelayError = ruvo_common::BasicError<RelayErrorKind>;

// Bytes the RPC filter may add to packed user data and to a packed message, as the filter
// states them (RpcFilter::rpc_overhead).
using ruvo_common::room::FilterOverhead;

// The size of the event that relays `call` to the other members: ChangeSelf as PeerChanged,
// SendMessage as MessageReceived; 0 for calls that are not relayed.
std::uint64_t relayed_size(const ruvo_common::api::ruvo::room::Call& call, FilterOverhead overhead);
// The size of the PeerJoined event that relays the join hello's (packed) user data.
std::uint64_t relayed_size(const ruvo_common::api::ruvo::room::UserData& hello_user_data,
                           FilterOverhead overhead);

// TooLarge when the relayed event would be larger than the receivers read.
[[nodiscard]] std::expected<void, RelayError> check_relayed(
    const ruvo_common::api::ruvo::room::Call& call, FilterOverhead overhead);
[[nodiscard]] std::expected<void, RelayError> check_relayed(
    const ruvo_common::api::ruvo::room::UserData& hello_user_data, FilterOverhead overhead);

}  // namespace ruvo_client_lib::room
