/*
 * Stands between the room's RPC traffic and the user. Outgoing calls have structured user data
 * packed to MessagePack and passed through the RpcFilter's outgoing hooks, and the room's stored
 * hello is updated with user data and channel masks. Incoming events arrive as MessagePack maps
 * keyed by event name. The matching handler either updates the room (room id, own peer id,
 * reconnect token) or runs user data and messages through the incoming hooks, unpacking the
 * results in place. The event is then written out as JSON text. The room is held weakly, so
 * handlers that need it fail with Abandoned once it is gone.
 */
#include <ruvo_client_lib/room/filter.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_common/json/msgpack.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/write.hpp>
#include <ruvo_common/log.hpp>

namespace ruvo_client_lib::room {

namespace room_api = ruvo_common::api::ruvo::room;
namespace msgpack = ruvo_common::msgpack;
using ruvo_common::Bytes;
using ruvo_common::api::PeerId;

namespace {

constexpr std::string_view kLogTarget = "ruvo_client_lib::room::filter";

// Gives the fixed user-facing text for each kind. The trailing empty string is reached only for a
// value outside the enum.
std::string_view filter_text(FilterErrorKind kind) {
  switch (kind) {
    case FilterErrorKind::Abandoned:
      return "room has been abandoned";
    case FilterErrorKind::Packing:
      return "packing user value";
    case FilterErrorKind::FilterRejectedUserData:
      return "filter rejected user data";
    case FilterErrorKind::FilterDroppedMessage:
      return "filter dropped message";
    case FilterErrorKind::InvalidPeerId:
      return "invalid peer id";
    case FilterErrorKind::UserDataNotBinary:
      return "user_data must be binary";
    case FilterErrorKind::FilterDroppedUserData:
      return "filter dropped user_data";
    case FilterErrorKind::MessageNotBinary:
      return "message must be binary";
  }
  return "";
}

// The value of the first entry whose key is the string `key`.
msgpack::Value* find(RoomFilter::Map& map, std::string_view key) {
  for (auto& [k, v] : map) {
    auto s = k.as_string();
    // Keys that are not strings are skipped, and with duplicate keys the earliest entry is
    // returned.
    if (s && *s == key) return &v;
  }
  return nullptr;
}

std::optional<PeerId> peer_id_of(const msgpack::Value* v) {
  if (!v) return std::nullopt;
  auto n = v->as_u64();
  // A value above 0xFFFFFFFF, such as 4294967296, gives nullopt, as does any value that as_u64
  // rejects.
  if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
  return PeerId(static_cast<std::uint32_t>(*n));
}

// Takes a binary value's bytes out of the entry (moved, not copied), leaving an empty binary
// value there.
Bytes take_binary(msgpack::Value& v) {
  // The value must hold binary; callers check as_binary before calling.
  Bytes bytes = Bytes::from_vector(std::move(*v.as_binary()));
  v = msgpack::Value::binary({});
  return bytes;
}

// The join watch's values of a "Joined" event whose name is also its first key in byte order
// (the key its JSON text starts with).
std::optional<downstream::Joined> joined_of(RoomFilter::Map& event) {
  for (auto& [k, v] : event) {
    auto key = k.as_string();
    // Any string key sorting before "Joined", such as "Abc", means Joined is not the first key in
    // byte order, so no join values are produced.
    if (key && *key < std::string_view("Joined")) return std::nullopt;
  }
  msgpack::Value* value = find(event, "Joined");
  RoomFilter::Map* body = value ? value->as_map() : nullptr;
  if (!body) return std::nullopt;
  const msgpack::Value* peer = find(*body, "own_peer_id");
  const msgpack::Value* room_id = find(*body, "room_id");
  const msgpack::Value* customer = find(*body, "customer");
  if (!peer || !room_id || !customer) return std::nullopt;
  auto own = peer->as_u64();  // any non-negative integer
  auto room = room_id->as_string();
  auto cust = customer->as_string();
  if (!own || !room || !cust) return std::nullopt;
  return downstream::Joined{static_cast<std::uint32_t>(*own), std::string(*room),
                            std::string(*cust)};
}

}  // namespace

FilterError filter_error(FilterErrorKind kind) {
  return FilterError(kind, std::string(filter_text(kind)));
}

// User data that is not structured passes through untouched. Structured values are encoded to
// MessagePack bytes and returned as binary. An encoding failure becomes a Packing error carrying
// the encoder's cause.
[[nodiscard]] std::expected<room_api::UserData, FilterError> pack_value(room_api::UserData data) {
  const msgpack::Value* value = data.if_structured();
  if (!value) return data;
  std::vector<std::uint8_t> buffer;
  auto encoded = ruvo_common::room_stream::MsgPackEncoder{}.encode(*value, buffer);
  if (!encoded) {
    return std::unexpected(
        FilterError(FilterErrorKind::Packing, "packing user value", encoded.error().as_cause()));
  }
  return room_api::UserData::binary(Bytes::from_vector(std::move(buffer)));
}

// Bytes that decode as a MessagePack value become that value. Empty bytes, or bytes that fail to
// decode, come back as a binary value holding the same bytes.
msgpack::Value unpack_value(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) {
    auto value = msgpack::decode_value(bytes, 1024);
    if (value) return std::move(*value);
  }
  return msgpack::Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// A JSON string gives just that token. A JSON object or array accepted by HelloRoom::from_json
// gives the full hello, with its user data packed. Anything else is used verbatim as the token:
// "abc" with quotes yields abc, and abc without quotes fails to parse and also yields abc. Packing
// failure is the only error.
[[nodiscard]] std::expected<room_api::HelloRoom, FilterError> parse_authorization(
    std::string_view text) {
  auto whole_text_as_token = [&] {
    room_api::HelloRoom hello;
    hello.token = std::string(text);
    return hello;
  };
  auto value = ruvo_common::json::parse(text);
  if (!value) return whole_text_as_token();
  if (const std::string* token = value->if_string()) {
    room_api::HelloRoom hello;
    hello.token = *token;
    return hello;
  }
  if (!value->is_object() && !value->is_array()) return whole_text_as_token();
  auto hello = room_api::HelloRoom::from_json(*value);
  if (!hello) return whole_text_as_token();
  auto packed = pack_value(std::move(hello->user_data));
  if (!packed) return std::unexpected(packed.error());
  hello->user_data = std::move(*packed);
  return std::move(*hello);
}

// Only binary user data can reach the outgoing hook; structured data must already be packed, or
// the result is UnpackedUserData. A refusing filter gives FilterRejectedUserData.
[[nodiscard]] std::expected<room_api::UserData, RoomError> filter_user_data(
    RpcFilter& filter, const room_api::UserData& data) {
  const Bytes* bytes = data.if_binary();
  if (!bytes) return std::unexpected(RoomError::unpacked_user_data());
  auto filtered = filter.outgoing_user_data(*bytes);
  if (!filtered) return std::unexpected(RoomError::filter_rejected_user_data());
  return room_api::UserData::binary(std::move(*filtered));
}

// Locks the weak room pointer; a destroyed room yields Abandoned.
std::expected<std::shared_ptr<Room>, FilterError> RoomFilter::room() const {
  auto room = room_.lock();
  if (!room) return std::unexpected(filter_error(FilterErrorKind::Abandoned));
  return room;
}

std::expected<room_api::Call, FilterError> RoomFilter::filter_outgoing(room_api::Call call) {
  if (auto* change = std::get_if<room_api::Call::ChangeSelf>(&call.body)) {
    if (!change->change.user_data) return call;
    auto room = this->room();
    if (!room) return std::unexpected(room.error());
    auto packed = pack_value(std::move(*change->change.user_data));
    if (!packed) return std::unexpected(packed.error());
    (*room)->hello()->user_data = *packed;
    // The packed but unfiltered data has already been stored in the room's hello, so the hello
    // keeps the user's data rather than the filter's output.
    auto filtered = filter_user_data(filter_, *packed);
    // The RoomError from filter_user_data is replaced by a FilterError of the matching kind.
    if (!filtered) return std::unexpected(filter_error(FilterErrorKind::FilterRejectedUserData));
    change->change.user_data = std::move(*filtered);
    return call;
  }
  // Only masks for peer id 0 are mirrored into the hello's stored channel_masks, while the call
  // itself goes out unchanged. A reset clears the stored list first.
  if (auto* masks = std::get_if<room_api::Call::SetChannelMasks>(&call.body)) {
    auto room = this->room();
    if (!room) return std::unexpected(room.error());
    auto hello = (*room)->hello();
    auto& stored = hello->channel_masks;
    if (masks->reset) stored.clear();
    for (const auto& [peer, mask] : masks->masks) {
      if (peer.value != 0) continue;
      auto it = std::find_if(stored.begin(), stored.end(),
                             [](const auto& entry) { return entry.first.value == 0; });
      // With no stored entry, the mask is appended, even an all-ones one. With a stored entry, an
      // all-ones mask removes it and any other mask replaces it.
      if (it == stored.end()) {
        stored.emplace_back(peer, mask);
      } else if (mask.bits == ~std::uint64_t{0}) {
        // The last entry takes its place.
        *it = stored.back();
        stored.pop_back();
      } else {
        it->second = mask;
      }
    }
    return call;
  }
  if (auto* message = std::get_if<room_api::Call::SendMessage>(&call.body)) {
    auto packed = pack_value(std::move(message->message));
    if (!packed) return std::unexpected(packed.error());
    auto filtered = filter_.outgoing_message(*packed->if_binary());
    // A filter refusing the message drops the whole call.
    if (!filtered) return std::unexpected(filter_error(FilterErrorKind::FilterDroppedMessage));
    message->message = room_api::UserData::binary(std::move(*filtered));
    return call;
  }
  return call;  // Ping
}

// Only the first entry names the event. It must have a UTF-8 string key and a map payload, or the
// event is dropped silently. Handlers edit the payload in place, so the JSON written afterwards
// shows filtered, unpacked data. Names without a handler pass through unfiltered.
std::optional<downstream::Event> RoomFilter::filter_incoming(msgpack::Value event) {
  Map* map = event.as_map();
  if (!map || map->empty()) return std::nullopt;
  auto& [key, payload_value] = map->front();
  auto name = key.as_string();
  if (!name || !msgpack::is_utf8(*name)) return std::nullopt;
  Map* payload = payload_value.as_map();
  if (!payload) return std::nullopt;

  // A default-constructed expected<void> holds success, so PeerLeft and names without a handler
  // count as handled.
  std::expected<void, FilterError> handled;
  if (*name == "Joined") {
    handled = filter_joined(*payload);
  } else if (*name == "PeerJoined") {
    handled = filter_peer_joined(*payload);
  } else if (*name == "PeerChanged") {
    handled = filter_peer_changed(*payload);
  } else if (*name == "MessageReceived") {
    handled = filter_message_received(*payload);
  } else if (*name == "NewReconnectToken") {
    handled = filter_new_reconnect_token(*payload);
  } else if (*name == "PeerLeft") {
    filter_peer_left(*payload);
  }
  if (!handled) {
    ruvo_common::log::debug(kLogTarget, "dropped event because {}", handled.error().text());
    return std::nullopt;
  }
  // Written straight from the event: user data of a megabyte would otherwise become a JSON
  // value per byte on the way.
  downstream::Event out;
  out.text.reserve(128);
  // A write failure drops the event without a log line.
  if (!ruvo_common::json::write_json(out.text, event)) return std::nullopt;
  if (*name == "Joined") out.joined = joined_of(*map);
  return out;
}

// A missing or out-of-range peer_id is ignored, and the event still passes.
void RoomFilter::filter_peer_left(Map& payload) {
  // The cipher forgets the peer's key; the event itself goes on as it came.
  if (auto peer = peer_id_of(find(payload, "peer_id"))) filter_.peer_left(*peer);
}

// The room_id is stored in the hello, or cleared when it is absent or not a string. The own peer
// id is set, with 0 used when own_peer_id is missing or not a valid 32-bit id. Once the room
// exists, the event is never rejected.
std::expected<void, FilterError> RoomFilter::filter_joined(Map& payload) {
  auto room = this->room();
  if (!room) return std::unexpected(room.error());
  std::optional<std::string> room_id;
  if (auto* v = find(payload, "room_id")) {
    if (auto s = v->as_string()) room_id = std::string(*s);
  }
  (*room)->hello()->room_id = std::move(room_id);
  auto own = peer_id_of(find(payload, "own_peer_id"));
  (*room)->set_own_peer_id(own ? own->value : 0);
  return {};
}

// Absent or nil user_data reaches the filter as empty bytes, while any other non-binary value
// rejects the event. If the filter accepts, the result is unpacked back in place. A new user_data
// entry is added only when the event had none and the result is non-empty.
std::expected<void, FilterError> RoomFilter::filter_peer_joined(Map& payload) {
  auto peer = peer_id_of(find(payload, "peer_id"));
  if (!peer) return std::unexpected(filter_error(FilterErrorKind::InvalidPeerId));
  msgpack::Value* user_data = find(payload, "user_data");
  Bytes input;
  if (user_data) {
    if (user_data->as_binary()) {
      input = take_binary(*user_data);
    } else if (!user_data->is_nil()) {
      return std::unexpected(filter_error(FilterErrorKind::UserDataNotBinary));
    }
  }
  auto result = filter_.incoming_user_data(*peer, std::move(input));
  if (!result) {
    // A refusing filter does not drop the event: unpack_value of empty bytes skips decoding and
    // leaves an empty binary value.
    if (user_data) *user_data = unpack_value({});
    return {};
  }
  if (user_data) {
    *user_data = unpack_value(*result);
  } else if (!result->empty()) {
    payload.emplace_back(msgpack::Value::string("user_data"), unpack_value(*result));
  }
  return {};
}

// Unlike PeerJoined, a non-binary user_data is fed to the filter as empty bytes, and a refusing
// filter drops the event. An event with no user_data passes untouched.
std::expected<void, FilterError> RoomFilter::filter_peer_changed(Map& payload) {
  auto peer = peer_id_of(find(payload, "peer_id"));
  if (!peer) return std::unexpected(filter_error(FilterErrorKind::InvalidPeerId));
  msgpack::Value* user_data = find(payload, "user_data");
  if (!user_data) return {};
  Bytes input = user_data->as_binary() ? take_binary(*user_data) : Bytes();
  auto result = filter_.incoming_user_data(*peer, std::move(input));
  if (!result) return std::unexpected(filter_error(FilterErrorKind::FilterDroppedUserData));
  *user_data = unpack_value(*result);
  return {};
}

// The sender must be a valid peer id. A missing message passes unchanged, a non-binary one rejects
// the event and a refused one drops it. Accepted bytes are unpacked in place.
std::expected<void, FilterError> RoomFilter::filter_message_received(Map& payload) {
  auto sender = peer_id_of(find(payload, "sender_peer_id"));
  if (!sender) return std::unexpected(filter_error(FilterErrorKind::InvalidPeerId));
  msgpack::Value* message = find(payload, "message");
  if (!message) return {};
  if (!message->as_binary())
    return std::unexpected(filter_error(FilterErrorKind::MessageNotBinary));
  auto result = filter_.incoming_message(*sender, take_binary(*message));
  if (!result) return std::unexpected(filter_error(FilterErrorKind::FilterDroppedMessage));
  *message = unpack_value(*result);
  return {};
}

// A string token becomes the hello's new token. A missing or non-string token is ignored, and the
// event passes either way.
std::expected<void, FilterError> RoomFilter::filter_new_reconnect_token(Map& payload) {
  auto room = this->room();
  if (!room) return std::unexpected(room.error());
  if (auto* v = find(payload, "token")) {
    if (auto s = v->as_string()) (*room)->hello()->token = std::string(*s);
  }
  return {};
}

}  // namespace ruvo_client_lib::room
