// The room filter, over the room's cipher hook (RpcFilter, ruvo_common/room/cipher_hook.hpp).
//
// RoomFilter applies the RPC filter to the calls the application sends and to the events the
// server sends, and keeps the room's stored hello in step with them: the room id and own peer
// id ("Joined"), the reconnect token ("NewReconnectToken"), the own user data (ChangeSelf) and
// the default channel mask (SetChannelMasks for peer 0). A "PeerLeft" reaches the hook as
// peer_left, from the value already decoded. Events become compact JSON text with object keys
// in ascending byte order.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ruvo_client_lib/downstream.hpp>
#include <ruvo_client_lib/room/error.hpp>
#include <ruvo_common/api/ruvo/room/call.hpp>
#include <ruvo_common/api/ruvo/room/hello.hpp>
#include <ruvo_common/api/ruvo/room/user_data.hpp>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/error.hpp>
#include <ruvo_common/ids.hpp>
#include <ruvo_common/msgpack/value.hpp>
#include <ruvo_common/room/cipher_hook.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_client_lib::room {

class Room;

// The hook itself is vocabulary: the cipher implements it without seeing the room client.
using ruvo_common::room::NoFilter;
using ruvo_common::room::RpcFilter;

enum class FilterErrorKind {
  Abandoned,               // "room has been abandoned"
  Packing,                 // "packing user value"
  FilterRejectedUserData,  // "filter rejected user data"
  FilterDroppedMessage,    // "filter dropped message"
  InvalidPeerId,           // "invalid peer id"
  UserDataNotBinary,       // "user_data must be binary"
  FilterDroppedUserData,   // "filter dropped user_data"
  MessageNotBinary,        // "message must be binary"
};
using FilterError = ruvo_common::BasicError<FilterErrorKind>;

FilterError filter_error(FilterErrorKind kind);

// Structured user data as one MessagePack value in a new buffer (Binary); Binary unchanged.
[[nodiscard]] std::expected<ruvo_common::api::ruvo::room::UserData, FilterError> pack_value(
    ruvo_common::api::ruvo::room::UserData data);

// One MessagePack value (nesting limit 1024) when the bytes are exactly that; otherwise a
// binary value holding a copy of them (empty input: an empty binary value).
ruvo_common::msgpack::Value unpack_value(std::span<const std::uint8_t> bytes);

// The join hello from the application's authorization text: a JSON string is the token; a
// JSON object or array that reads as a hello is that hello, its user data packed; anything
// else is taken whole as the token. Fails only when packing the user data fails.
[[nodiscard]] std::expected<ruvo_common::api::ruvo::room::HelloRoom, FilterError>
parse_authorization(std::string_view text);

// The own user data through the filter's outgoing_user_data: UnpackedUserData for Structured
// data (the filter is not called), FilterRejectedUserData when the filter drops it.
[[nodiscard]] std::expected<ruvo_common::api::ruvo::room::UserData, RoomError> filter_user_data(
    RpcFilter& filter, const ruvo_common::api::ruvo::room::UserData& data);

// A view over a room's RPC filter and its weak reference; owns neither.
class RoomFilter {
 public:
  RoomFilter(RpcFilter& filter, std::weak_ptr<Room> room)
      : filter_(filter), room_(std::move(room)) {}

  // The call as it goes to the server, or why it must not.
  [[nodiscard]] std::expected<ruvo_common::api::ruvo::room::Call, FilterError> filter_outgoing(
      ruvo_common::api::ruvo::room::Call call);
  // The event as JSON text with the values read from it, or nothing when it is not delivered.
  std::optional<downstream::Event> filter_incoming(ruvo_common::msgpack::Value event);

  using Map = ruvo_common::msgpack::Value::Map;
  [[nodiscard]] std::expected<void, FilterError> filter_joined(Map& payload);
  void filter_peer_left(Map& payload);
  [[nodiscard]] std::expected<void, FilterError> filter_peer_joined(Map& payload);
  [[nodiscard]] std::expected<void, FilterError> filter_peer_changed(Map& payload);
  [[nodiscard]] std::expected<void, FilterError> filter_message_received(Map& payload);
  [[nodiscard]] std::expected<void, FilterError> filter_new_reconnect_token(Map& payload);

 private:
  [[nodiscard]] std::expected<std::shared_ptr<Room>, FilterError> room() const;

  RpcFilter& filter_;
  std::weak_ptr<Room> room_;
};

}  // namespace ruvo_client_lib::room
