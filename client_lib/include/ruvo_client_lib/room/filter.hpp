// The room's cipher hook (RpcFilter) and the room filter.
//
// RpcFilter is the one hook through which end-to-end encryption enters a room: the own user
// data and messages are sealed on their way out and other peers' user data and messages opened
// on their way in; voice datagram bodies are sealed and opened by the media path; and every
// event text and status change is shown to it before the layer above gets it. NoFilter changes
// nothing. The RPC operations take bytes and give bytes, or nothing, which means "drop this
// item"; the datagram operations give the reason when the datagram must not go out or cannot
// be opened. No operation takes a room lock or waits. The RPC operations and the event
// callbacks run on the pool thread; seal_datagram runs on the thread that sends. The room
// client sometimes calls it under the room's hello lock (lock order: hello lock, then the
// hook's).
//
// RoomFilter applies the RPC filter to the calls the application sends and to the events the
// server sends, and keeps the room's stored hello in step with them: the room id and own peer
// id ("Joined"), the reconnect token ("NewReconnectToken"), the own user data (ChangeSelf) and
// the default channel mask (SetChannelMasks for peer 0). Events become compact JSON text with
// object keys in ascending byte order.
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_client_lib::room {

class Room;

class RpcFilter {
 public:
  virtual ~RpcFilter() = default;
  // The own packed user data.
  virtual std::optional<ruvo_common::Bytes> outgoing_user_data(ruvo_common::Bytes data) = 0;
  // The user data of a "PeerJoined" or "PeerChanged" event.
  virtual std::optional<ruvo_common::Bytes> incoming_user_data(ruvo_common::api::PeerId sender,
                                                               ruvo_common::Bytes data) = 0;
  // A packed message payload.
  virtual std::optional<ruvo_common::Bytes> outgoing_message(ruvo_common::Bytes data) = 0;
  // The payload of a "MessageReceived" event.
  virtual std::optional<ruvo_common::Bytes> incoming_message(ruvo_common::api::PeerId sender,
                                                             ruvo_common::Bytes data) = 0;

  // The datagram operations and event callbacks below default to a hook that leaves datagrams
  // alone and ignores events (a filter of the RPC traffic only).

  // `out` holds the session prefix and, from `body_start` on, the plain body of an outgoing
  // datagram (kind byte on): seals that body in place (the buffer may grow or shrink).
  [[nodiscard]] virtual std::expected<void, std::string> seal_datagram(
      std::vector<std::uint8_t>& /*out*/, std::size_t /*body_start*/) {
    return {};
  }
  // The body of a datagram from `sender`, opened; `body` itself (no copy) when nothing was
  // sealed.
  [[nodiscard]] virtual std::expected<ruvo_common::Bytes, std::string> open_datagram(
      ruvo_common::api::PeerId /*sender*/, ruvo_common::Bytes body) {
    return body;
  }
  // A room event text (compact JSON), before it is delivered.
  virtual void on_event(std::string_view /*text*/) {}
  // A status change of the room, before it is delivered.
  virtual void on_status(downstream::RoomStatus /*status*/, std::string_view /*reason*/) {}
};

// Passes everything unchanged (no copy).
class NoFilter final : public RpcFilter {
 public:
  std::optional<ruvo_common::Bytes> outgoing_user_data(ruvo_common::Bytes data) override {
    return data;
  }
  std::optional<ruvo_common::Bytes> incoming_user_data(ruvo_common::api::PeerId,
                                                       ruvo_common::Bytes data) override {
    return data;
  }
  std::optional<ruvo_common::Bytes> outgoing_message(ruvo_common::Bytes data) override {
    return data;
  }
  std::optional<ruvo_common::Bytes> incoming_message(ruvo_common::api::PeerId,
                                                     ruvo_common::Bytes data) override {
    return data;
  }
};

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
  // The event as JSON text, or nothing when it is not delivered.
  std::optional<std::string> filter_incoming(ruvo_common::msgpack::Value event);

  using Map = ruvo_common::msgpack::Value::Map;
  [[nodiscard]] std::expected<void, FilterError> filter_joined(Map& payload);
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
