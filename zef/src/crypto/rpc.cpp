#include <array>
#include <ruvo_common/json/de.hpp>
#include <ruvo_common/json/msgpack.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/write.hpp>
#include <ruvo_common/msgpack/skip.hpp>
#include <ruvo_common/msgpack/value.hpp>
#include <utility>
#include <zef/crypto/rpc.hpp>

namespace zef::crypto::rpc {

namespace json = ruvo_common::json;
namespace de = ruvo_common::json::de;
namespace msgpack = ruvo_common::msgpack;

[[nodiscard]] std::expected<void, msgpack::ReadError> skip_objects(msgpack::Reader& cursor,
                                                                   std::size_t count) {
  std::size_t pos = cursor.position();
  if (auto r = msgpack::skip_whole(cursor.data(), pos, count); !r) {
    return std::unexpected(r.error().to_read_error());
  }
  cursor.set_position(pos);
  return {};
}

namespace {

constexpr std::array<std::string_view, 3> kVariants = {"PeerLeft", "RoomStatusChanged",
                                                       "PeerChanged"};

[[nodiscard]] std::expected<RoomStatus, json::Error> read_status(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kNames = {"joining", "joined", "closed"};
  auto index = de::read_unit_variant(v, kNames, "enum RoomStatus");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<RoomStatus>(*index);
}

[[nodiscard]] std::expected<PeerLeft, json::Error> read_peer_left(const json::Value& body) {
  static constexpr std::array<de::Field, 1> kFields = {{{"peer_id", true}}};
  static constexpr de::Record kRecord = {"struct PeerLeft", "struct PeerLeft with 1 element",
                                         kFields};
  PeerLeft out;
  auto r = de::read_record(
      body, kRecord, [&](std::size_t, const json::Value& v) -> std::expected<void, json::Error> {
        auto id = de::read_int<std::uint32_t>(v, "u32");
        if (!id) return std::unexpected(std::move(id.error()));
        out.peer_id = *id;
        return {};
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

[[nodiscard]] std::expected<RoomStatusChanged, json::Error> read_room_status_changed(
    const json::Value& body) {
  static constexpr std::array<de::Field, 2> kFields = {
      {{"status", true}, {"message", false, true}}};
  static constexpr de::Record kRecord = {"struct RoomStatusChanged",
                                         "struct RoomStatusChanged with 2 elements", kFields};
  RoomStatusChanged out;
  auto r = de::read_record(
      body, kRecord, [&](std::size_t i, const json::Value& v) -> std::expected<void, json::Error> {
        if (i == 0) {
          auto status = read_status(v);
          if (!status) return std::unexpected(std::move(status.error()));
          out.status = *status;
          return {};
        }
        auto message = de::read_string(v);
        if (!message) return std::unexpected(std::move(message.error()));
        out.message = std::move(*message);
        return {};
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

[[nodiscard]] std::expected<PeerChanged, json::Error> read_peer_changed(const json::Value& body) {
  static constexpr std::array<de::Field, 2> kFields = {{{"peer_id", true}, {"user_data", true}}};
  static constexpr de::Record kRecord = {"struct PeerChanged", "struct PeerChanged with 2 elements",
                                         kFields};
  PeerChanged out;
  auto r = de::read_record(
      body, kRecord, [&](std::size_t i, const json::Value& v) -> std::expected<void, json::Error> {
        if (i == 0) {
          auto id = de::read_int<std::uint32_t>(v, "u32");
          if (!id) return std::unexpected(std::move(id.error()));
          out.peer_id = *id;
          return {};
        }
        out.user_data = v;
        return {};
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

std::expected<Event, json::Error> Event::parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto variant = de::read_variant(*value, kVariants, "enum Event");
  if (!variant) return std::unexpected(std::move(variant.error()));
  if (variant->body == nullptr) {
    return std::unexpected(de::invalid_type_desc("unit variant", "struct variant"));
  }
  const json::Value& body = *variant->body;
  switch (variant->index) {
    case 0: {
      auto e = read_peer_left(body);
      if (!e) return std::unexpected(std::move(e.error()));
      return Event{*e};
    }
    case 1: {
      auto e = read_room_status_changed(body);
      if (!e) return std::unexpected(std::move(e.error()));
      return Event{std::move(*e)};
    }
    default: {
      auto e = read_peer_changed(body);
      if (!e) return std::unexpected(std::move(e.error()));
      return Event{std::move(*e)};
    }
  }
}

[[nodiscard]] std::expected<std::string, json::Error> create_update_user_data(
    std::uint32_t peer_id, std::span<const std::uint8_t> user_data) {
  json::Value image;
  bool converted = false;
  if (auto value = msgpack::decode_value(user_data, 1024)) {
    if (auto j = json::from_msgpack(*value)) {
      image = std::move(*j);
      converted = true;
    }
  }
  if (!converted) {
    json::Array bytes;
    bytes.reserve(user_data.size());
    for (std::uint8_t b : user_data) bytes.emplace_back(b);
    image = json::Value(std::move(bytes));
  }
  json::Object body;
  body.emplace_back("peer_id", json::Value(peer_id));
  body.emplace_back("user_data", std::move(image));
  json::Object event;
  event.emplace_back("PeerChanged", json::Value(std::move(body)));
  return json::write(json::Value(std::move(event)));
}

}  // namespace zef::crypto::rpc
