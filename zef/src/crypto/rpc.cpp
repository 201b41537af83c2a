#include <array>
#include <ruvo_common/json/de.hpp>
#include <ruvo_common/json/msgpack.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/write.hpp>
#include <ruvo_common/msgpack/value.hpp>
#include <utility>
#include <zef/crypto/rpc.hpp>

namespace zef::crypto::rpc {

namespace json = ruvo_common::json;
namespace de = ruvo_common::json::de;
namespace msgpack = ruvo_common::msgpack;

std::expected<void, msgpack::ReadError> skip_objects(msgpack::Reader& cursor, std::size_t count) {
  // A direct walk over the marker table: this runs for every voice datagram sent and received.
  const auto data = cursor.data();
  const std::size_t size = data.size();
  std::size_t pos = cursor.position();
  const auto cut_off = [] { return std::unexpected(msgpack::errors::data_read()); };
  // Reads a big-endian length or count of `width` bytes at pos.
  const auto field = [&](std::size_t width, std::uint64_t& value) {
    if (size - pos < width) return false;
    value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | data[pos + i];
    pos += width;
    return true;
  };
  // Passes over n payload bytes.
  const auto skip = [&](std::uint64_t n) {
    if (size - pos < n) return false;
    pos += static_cast<std::size_t>(n);
    return true;
  };
  std::uint64_t left = count;
  while (left > 0) {
    if (pos >= size) return std::unexpected(msgpack::errors::marker_read());
    const std::uint8_t m = data[pos++];
    --left;
    std::uint64_t n = 0;
    if (m <= 0x7F || m >= 0xE0 || m == 0xC0 || m == 0xC2 || m == 0xC3) continue;
    if (m <= 0x8F) {
      left += 2 * std::uint64_t{m & 0x0Fu};
    } else if (m <= 0x9F) {
      left += m & 0x0Fu;
    } else if (m <= 0xBF) {
      if (!skip(m & 0x1Fu)) return cut_off();
    } else {
      switch (m) {
        case 0xC4:
        case 0xD9:
          if (!field(1, n) || !skip(n)) return cut_off();
          break;
        case 0xC5:
        case 0xDA:
          if (!field(2, n) || !skip(n)) return cut_off();
          break;
        case 0xC6:
        case 0xDB:
          if (!field(4, n) || !skip(n)) return cut_off();
          break;
        case 0xC7:
          if (!field(1, n) || !skip(n + 1)) return cut_off();
          break;
        case 0xC8:
          if (!field(2, n) || !skip(n + 1)) return cut_off();
          break;
        case 0xC9:
          if (!field(4, n) || !skip(n + 1)) return cut_off();
          break;
        case 0xCC:
        case 0xD0:
          if (!skip(1)) return cut_off();
          break;
        case 0xCD:
        case 0xD1:
          if (!skip(2)) return cut_off();
          break;
        case 0xCA:
        case 0xCE:
        case 0xD2:
          if (!skip(4)) return cut_off();
          break;
        case 0xCB:
        case 0xCF:
        case 0xD3:
          if (!skip(8)) return cut_off();
          break;
        case 0xD4:
          if (!skip(2)) return cut_off();
          break;
        case 0xD5:
          if (!skip(3)) return cut_off();
          break;
        case 0xD6:
          if (!skip(5)) return cut_off();
          break;
        case 0xD7:
          if (!skip(9)) return cut_off();
          break;
        case 0xD8:
          if (!skip(17)) return cut_off();
          break;
        case 0xDC:
          if (!field(2, n)) return cut_off();
          left += n;
          break;
        case 0xDD:
          if (!field(4, n)) return cut_off();
          left += n;
          break;
        case 0xDE:
          if (!field(2, n)) return cut_off();
          left += 2 * n;
          break;
        case 0xDF:
          if (!field(4, n)) return cut_off();
          left += 2 * n;
          break;
        default:
          return cut_off();  // 0xC1
      }
    }
  }
  cursor.set_position(pos);
  return {};
}

namespace {

constexpr std::array<std::string_view, 3> kVariants = {"PeerLeft", "RoomStatusChanged",
                                                       "PeerChanged"};

std::expected<RoomStatus, json::Error> read_status(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kNames = {"joining", "joined", "closed"};
  auto index = de::read_unit_variant(v, kNames, "enum RoomStatus");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<RoomStatus>(*index);
}

std::expected<PeerLeft, json::Error> read_peer_left(const json::Value& body) {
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

std::expected<RoomStatusChanged, json::Error> read_room_status_changed(const json::Value& body) {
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

std::expected<PeerChanged, json::Error> read_peer_changed(const json::Value& body) {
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

std::expected<std::string, json::Error> create_update_user_data(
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
