/*
 * Reads and writes the wire forms of peer ids, channel mask pairs and positions. Each reader
 * checks the Value's shape and returns an Error on mismatch, and errors from inner values are
 * tagged with their element or member index through within, building the path that locate follows
 * back to the text. to_json writes positions as objects with named keys and each coordinate as an
 * object holding bits.
 */
#include <ruvo_common/json/de.hpp>
#include <ruvo_common/json/wire.hpp>

namespace ruvo_common::json::wire {
namespace {

constexpr de::Field kCoordFields[] = {{"bits", true, false}};
constexpr de::Record kCoordRecord{"struct FixedCoord", "struct FixedCoord with 1 element",
                                  kCoordFields};

// Position's keys may also be given as the field's index.
constexpr std::string_view kPositionNames[] = {"x", "y", "z", "channel"};
// Index i in either table names field i: 0 to 2 are x, y and z, and 3 is channel.
constexpr std::string_view kPositionIndices[] = {"0", "1", "2", "3"};

}  // namespace

Error list_type_error(const Value& v) { return de::invalid_type(v, "a sequence"); }

[[nodiscard]] std::expected<api::PeerId, Error> read_peer_id(const Value& v) {
  auto n = de::read_int<std::uint32_t>(v, "u32");
  if (!n) return std::unexpected(std::move(n.error()));
  return api::PeerId(*n);
}

[[nodiscard]] std::expected<channel::ChannelMaskPair, Error> read_channel_mask_pair(
    const Value& v) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  const Array* items = v.if_array();
  if (!items) return std::unexpected(de::invalid_type(v, kTuple));
  // Exactly two elements are needed: fewer is a length error, more is reported by too_many.
  if (items->size() < 2) return std::unexpected(de::invalid_length(items->size(), kTuple));
  if (items->size() > 2) return std::unexpected(de::too_many(*items, 2));
  auto peer = read_peer_id((*items)[0]);
  // within(0) and within(1) add the element's index to the error's path.
  if (!peer) return std::unexpected(std::move(peer.error()).within(0));
  auto mask = de::read_int<std::uint64_t>((*items)[1], "u64");
  if (!mask) return std::unexpected(std::move(mask.error()).within(1));
  return channel::ChannelMaskPair(*peer, channel::ChannelMask(*mask));
}

[[nodiscard]] std::expected<position::FixedCoord, Error> read_fixed_coord(const Value& v) {
  std::int32_t bits = 0;
  auto r = de::read_record(v, kCoordRecord,
                           [&](std::size_t, const Value& item) -> std::expected<void, Error> {
                             auto n = de::read_int<std::int32_t>(item, "i32");
                             if (!n) return std::unexpected(std::move(n.error()));
                             bits = *n;
                             return {};
                           });
  if (!r) return std::unexpected(std::move(r.error()));
  return position::FixedCoord(bits);
}

[[nodiscard]] std::expected<position::Position, Error> read_position(const Value& v) {
  position::Position p{};
  auto read_field = [&](std::size_t i, const Value& item) -> std::expected<void, Error> {
    // Fields 0 to 2 are coordinates; field 3 is the channel number, which must fit in u8 and be
    // accepted by Channel::from_number.
    if (i < 3) {
      auto c = read_fixed_coord(item);
      if (!c) return std::unexpected(std::move(c.error()));
      (i == 0 ? p.x : i == 1 ? p.y : p.z) = *c;
      return {};
    }
    auto n = de::read_int<std::uint8_t>(item, "u8");
    if (!n) return std::unexpected(std::move(n.error()));
    auto channel = channel::Channel::from_number(*n);
    if (!channel) return std::unexpected(de::custom(std::string(channel.error().text())));
    p.channel = *channel;
    return {};
  };
  // Object form: keys may be field names or index strings, unknown keys are skipped, and all four
  // fields are required.
  if (const Object* members = v.if_object()) {
    bool seen[4] = {};
    for (std::size_t k = 0; k < members->size(); ++k) {
      const auto& [key, value] = (*members)[k];
      std::size_t i = 0;
      while (i < 4 && kPositionNames[i] != key && kPositionIndices[i] != key) ++i;
      if (i == 4) continue;
      // A field given twice, including once as "x" and once as "0", is a duplicate; within(k,
      // true) marks the member's key rather than its value.
      if (seen[i]) return std::unexpected(de::duplicate_field(kPositionNames[i]).within(k, true));
      seen[i] = true;
      // Errors inside a value are tagged with the member index k, which is also its position among
      // the members in the text.
      if (auto r = read_field(i, value); !r) return std::unexpected(std::move(r.error()).within(k));
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (!seen[i]) return std::unexpected(de::missing_field(kPositionNames[i]));
    }
    return p;
  }
  if (const Array* items = v.if_array()) {
    // Array form: exactly four elements, in field order.
    if (items->size() < 4) {
      return std::unexpected(de::invalid_length(items->size(), "struct Position with 4 elements"));
    }
    if (items->size() > 4) return std::unexpected(de::too_many(*items, 4));
    for (std::size_t i = 0; i < 4; ++i) {
      if (auto r = read_field(i, (*items)[i]); !r)
        return std::unexpected(std::move(r.error()).within(i));
    }
    return p;
  }
  return std::unexpected(de::invalid_type(v, "struct Position"));
}

Value to_json(api::PeerId id) { return Value(id.value); }

Value to_json(const channel::ChannelMaskPair& pair) {
  return Value(Array{Value(pair.first.value), Value(pair.second.bits)});
}

Value to_json(const position::Position& p) {
  // Keys are given in sorted order: channel, then x, y and z.
  auto coord = [](position::FixedCoord c) { return Value(Object{{"bits", Value(c.bits)}}); };
  return Value(Object{{"channel", Value(p.channel.value())},
                      {"x", coord(p.x)},
                      {"y", coord(p.y)},
                      {"z", coord(p.z)}});
}

}  // namespace ruvo_common::json::wire
