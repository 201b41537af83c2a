// Call: the room commands a client sends on the room stream (Ping, ChangeSelf,
// SetChannelMasks, SendMessage), read from the application's JSON and written as MessagePack
// ({"Variant": body}); PeerChange: what a client changes about itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/api/ruvo/room/user_data.hpp>
#include <ruvo_common/channel.hpp>
#include <ruvo_common/ids.hpp>
#include <ruvo_common/json/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ruvo_common::api::ruvo::room {

// Each field absent means "no change". `parameters` is kept in ascending key order.
struct PeerChange {
  std::optional<UserData> user_data;
  std::optional<std::vector<std::string>> tags;
  std::optional<json::Object> parameters;

  // A map of the present fields in this order; {} (0x80) when none is present.
  void write_msgpack(msgpack::Writer& w) const;
  // "PeerChange { user_data: None, tags: Some([\"a\"]), parameters: Some({\"k\":1}) }".
  std::string debug_string() const;

  friend bool operator==(const PeerChange&, const PeerChange&) = default;
};

// The bodies of the four variants.
namespace call {
struct Ping {
  std::uint32_t id = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct ChangeSelf {
  PeerChange change;
  friend bool operator==(const ChangeSelf&, const ChangeSelf&) = default;
};
struct SetChannelMasks {
  std::vector<channel::ChannelMaskPair> masks;
  bool reset = false;
  friend bool operator==(const SetChannelMasks&, const SetChannelMasks&) = default;
};
struct SendMessage {
  std::vector<PeerId> peer_ids;
  UserData message;
  friend bool operator==(const SendMessage&, const SendMessage&) = default;
};
}  // namespace call

struct Call {
  using Ping = call::Ping;
  using ChangeSelf = call::ChangeSelf;
  using SetChannelMasks = call::SetChannelMasks;
  using SendMessage = call::SendMessage;

  std::variant<Ping, ChangeSelf, SetChannelMasks, SendMessage> body;

  // One JSON text: an object with exactly one key naming the variant, its value the body (an
  // object keyed by field name or an array of the fields). Errors carry line and column.
  [[nodiscard]] static std::expected<Call, json::Error> from_json(std::string_view text);

  // {"Variant": body}.
  void write_msgpack(msgpack::Writer& w) const;

  // For logs: "Ping { id: 7 }", "ChangeSelf(PeerChange { .. })",
  // "SetChannelMasks { masks: [(PeerId(0), ChannelMask(3))], reset: true }",
  // "SendMessage { peer_ids: [PeerId(1)], message: Binary([1]) }".
  std::string debug_string() const;

  friend bool operator==(const Call&, const Call&) = default;
};

}  // namespace ruvo_common::api::ruvo::room
