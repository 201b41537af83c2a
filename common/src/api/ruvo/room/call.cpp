/*
 * Reads room Call messages from JSON and writes them as MessagePack and as debug text. read_call
 * finds the variant by name through de::read_variant over kVariants. It then reads the variant's
 * body as a record described by a de::Record, whose callback gets each field's index and fills the
 * matching member. write_msgpack writes the same shape back, looking up the variant name by the
 * body's alternative index. Errors raised inside a body are wrapped by within_body so they carry
 * the variant. PeerChange members are all optional and are written only when present.
 */
#include <fmt/format.h>

#include <array>
#include <ruvo_common/api/ruvo/room/call.hpp>
#include <ruvo_common/json/de.hpp>
#include <ruvo_common/json/msgpack.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/wire.hpp>
#include <ruvo_common/json/write.hpp>
#include <ruvo_common/msgpack/wire.hpp>

namespace ruvo_common::api::ruvo::room {
namespace {

namespace de = json::de;
using json::Error;

// The position of each name here is both the index read_call switches on and body.index() in
// write_msgpack, so this order must match the order of Call::body's alternatives.
constexpr std::array<std::string_view, 4> kVariants{"Ping", "ChangeSelf", "SetChannelMasks",
                                                    "SendMessage"};

constexpr de::Field kPingFields[] = {{"id", true, false}};
constexpr de::Record kPing{"struct variant Call::Ping", "struct variant Call::Ping with 1 element",
                           kPingFields};
constexpr de::Field kChangeFields[] = {
    {"user_data", false, false}, {"tags", false, false}, {"parameters", false, false}};
constexpr de::Record kChange{"struct PeerChange", "struct PeerChange with 3 elements",
                             kChangeFields};
constexpr de::Field kMasksFields[] = {{"masks", true, false}, {"reset", false, true}};
constexpr de::Record kMasks{"struct variant Call::SetChannelMasks",
                            "struct variant Call::SetChannelMasks with 2 elements", kMasksFields};
constexpr de::Field kMessageFields[] = {{"peer_ids", false, true}, {"message", true, false}};
constexpr de::Record kMessage{"struct variant Call::SendMessage",
                              "struct variant Call::SendMessage with 2 elements", kMessageFields};

using Result = std::expected<void, Error>;

// Moves a successful read into `field`, or passes the error on unchanged; on failure `field` keeps
// its old value.
template <class T>
[[nodiscard]] Result take(T& field, std::expected<T, Error> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  field = std::move(*r);
  return {};
}

[[nodiscard]] std::expected<std::vector<std::string>, Error> read_strings(const json::Value& v) {
  return json::wire::read_list<std::string>(v, de::read_string);
}

[[nodiscard]] std::expected<json::Object, Error> read_parameters(const json::Value& v) {
  // Anything that is not an object fails with "a map"; objects are stored after json::sorted_deep,
  // not as received.
  if (!v.is_object()) return std::unexpected(de::invalid_type(v, "a map"));
  return json::sorted_deep(v).as_object();
}

[[nodiscard]] std::expected<PeerChange, Error> read_peer_change(const json::Value& v) {
  PeerChange c;
  auto r = de::read_record(v, kChange, [&](std::size_t i, const json::Value& item) -> Result {
    // A null field leaves that member empty, so {"tags": null} reads the same as leaving "tags"
    // out.
    if (item.is_null()) {  // null reads as absent
      if (i == 0) c.user_data.reset();
      if (i == 1) c.tags.reset();
      if (i == 2) c.parameters.reset();
      return {};
    }
    // The index follows kChangeFields: 0 is user_data, 1 is tags, and any other index is
    // parameters.
    switch (i) {
      case 0: {
        auto u = UserData::from_json(item);
        if (!u) return std::unexpected(std::move(u.error()));
        c.user_data = std::move(*u);
        return {};
      }
      case 1: {
        auto t = read_strings(item);
        if (!t) return std::unexpected(std::move(t.error()));
        c.tags = std::move(*t);
        return {};
      }
      default: {
        auto p = read_parameters(item);
        if (!p) return std::unexpected(std::move(p.error()));
        c.parameters = std::move(*p);
        return {};
      }
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

[[nodiscard]] std::expected<Call, Error> read_call(const json::Value& v) {
  auto variant = de::read_variant(v, kVariants, "enum Call");
  if (!variant) return std::unexpected(std::move(variant.error()));
  // A bare variant name without a body is refused. The message's expected kind is "newtype
  // variant" for ChangeSelf (index 1) and "struct variant" for the other three, so a bare "Ping"
  // reports a unit variant where a struct variant was expected.
  if (!variant->body) {
    return std::unexpected(de::invalid_type_desc(
        "unit variant", variant->index == 1 ? "newtype variant" : "struct variant"));
  }
  const json::Value& body = *variant->body;
  Call call;
  Result r;
  switch (variant->index) {
    case 0: {
      Call::Ping ping;
      // Ping has a single field, so the index is ignored; the id must fit in a u32.
      r = de::read_record(body, kPing, [&](std::size_t, const json::Value& item) {
        return take(ping.id, de::read_int<std::uint32_t>(item, "u32"));
      });
      // The body is stored even when `r` holds an error; the check after the switch then returns
      // the error and `call` is dropped.
      call.body = ping;
      break;
    }
    case 1: {
      // ChangeSelf's body is read directly as a PeerChange record, with no enclosing field name.
      auto change = read_peer_change(body);
      if (change) {
        call.body = Call::ChangeSelf{std::move(*change)};
      } else {
        r = std::unexpected(std::move(change.error()));
      }
      break;
    }
    case 2: {
      Call::SetChannelMasks masks;
      r = de::read_record(body, kMasks, [&](std::size_t i, const json::Value& item) -> Result {
        // Index 0 is "masks"; any other index is "reset".
        if (i == 0) {
          return take(masks.masks, json::wire::read_list<channel::ChannelMaskPair>(
                                       item, json::wire::read_channel_mask_pair));
        }
        return take(masks.reset, de::read_bool(item));
      });
      call.body = std::move(masks);
      break;
    }
    default: {
      Call::SendMessage message;
      r = de::read_record(body, kMessage, [&](std::size_t i, const json::Value& item) -> Result {
        if (i == 0) {
          return take(message.peer_ids,
                      json::wire::read_list<PeerId>(item, json::wire::read_peer_id));
        }
        return take(message.message, UserData::from_json(item));
      });
      call.body = std::move(message);
      break;
    }
  }
  // Errors from every variant's body, including ChangeSelf's, are tagged with the variant before
  // being returned.
  if (!r) return std::unexpected(de::within_body(std::move(r.error()), *variant));
  return call;
}

// Each item is written as an escaped JSON string, e.g. {"a", "b"} gives ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    json::write_string(out, items[i]);
  }
  return out + "]";
}

}  // namespace

void PeerChange::write_msgpack(msgpack::Writer& w) const {
  // The map size counts only present members; with user_data and parameters set and tags absent it
  // is 2. Absent members are left out rather than written as nil.
  w.map_header(static_cast<std::size_t>(user_data.has_value()) + tags.has_value() +
               parameters.has_value());
  if (user_data) {
    w.str("user_data");
    user_data->write_msgpack(w);
  }
  if (tags) {
    w.str("tags");
    w.array_header(tags->size());
    for (const std::string& t : *tags) w.str(t);
  }
  if (parameters) {
    w.str("parameters");
    // The parameters object is wrapped in a json::Value and written through the general
    // JSON-to-MessagePack writer.
    json::write_msgpack(w, json::Value(*parameters));
  }
}

std::string PeerChange::debug_string() const {
  std::string u = user_data ? "Some(" + user_data->debug_string() + ")" : "None";
  std::string t = tags ? "Some(" + quoted_list(*tags) + ")" : "None";
  std::string p = parameters ? "Some(" + json::write(json::Value(*parameters)) + ")" : "None";
  return fmt::format("PeerChange {{ user_data: {}, tags: {}, parameters: {} }}", u, t, p);
}

std::expected<Call, Error> Call::from_json(std::string_view text) {
  return json::read_from_text(text, read_call);
}

// The externally tagged form is a one-entry map from variant name to body, e.g. Ping with id 7
// becomes {"Ping": {"id": 7}}.
void Call::write_msgpack(msgpack::Writer& w) const {
  w.map_header(1);
  w.str(kVariants[body.index()]);
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Ping>) {
          w.map_header(1).str("id").uint(b.id);
        } else if constexpr (std::is_same_v<T, ChangeSelf>) {
          // ChangeSelf's body is the PeerChange map itself, the same shape read_call reads.
          b.change.write_msgpack(w);
        } else if constexpr (std::is_same_v<T, SetChannelMasks>) {
          w.map_header(2).str("masks").array_header(b.masks.size());
          // Each mask pair is written through msgpack::write, in the order held in `masks`.
          for (const auto& pair : b.masks) msgpack::write(w, pair);
          w.str("reset").boolean(b.reset);
        } else {
          w.map_header(2).str("peer_ids").array_header(b.peer_ids.size());
          for (PeerId id : b.peer_ids) msgpack::write(w, id);
          w.str("message");
          b.message.write_msgpack(w);
        }
      },
      body);
}

// The text follows the variant's layout, e.g. "Ping { id: 7 }" or "SetChannelMasks { masks: [(p,
// m)], reset: false }", using each member's own debug_string.
std::string Call::debug_string() const {
  return std::visit(
      [](const auto& b) -> std::string {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Ping>) {
          return fmt::format("Ping {{ id: {} }}", b.id);
        } else if constexpr (std::is_same_v<T, ChangeSelf>) {
          return "ChangeSelf(" + b.change.debug_string() + ")";
        } else if constexpr (std::is_same_v<T, SetChannelMasks>) {
          std::string masks;
          for (const auto& [peer, mask] : b.masks) {
            if (!masks.empty()) masks += ", ";
            masks += fmt::format("({}, {})", peer.debug_string(), mask.debug_string());
          }
          return fmt::format("SetChannelMasks {{ masks: [{}], reset: {} }}", masks, b.reset);
        } else {
          std::string ids;
          for (PeerId id : b.peer_ids) {
            if (!ids.empty()) ids += ", ";
            ids += id.debug_string();
          }
          return fmt::format("SendMessage {{ peer_ids: [{}], message: {} }}", ids,
                             b.message.debug_string());
        }
      },
      body);
}

}  // namespace ruvo_common::api::ruvo::room
