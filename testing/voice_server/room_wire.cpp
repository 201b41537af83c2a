/*
 * Parses and builds the room protocol's MessagePack messages and the headers of its datagrams.
 * Each reader goes from raw bytes through whole (exactly one value) and variant (a one-entry map
 * naming the message) to checks on that message's fields. Anything out of shape comes back as an
 * error text rather than an exception. The datagram readers take a session id prefix, a kind byte
 * and a few MessagePack values, and record the byte offsets of the peer id or address so those
 * bytes can be found again. The writers build answers and events with mp::Writer, copying
 * already-encoded value bytes raw where a field came from a client.
 */
#include "room_wire.hpp"

#include <fmt/format.h>

namespace vesk_test_server::room {

namespace {

using mp::Value;

// One complete value and nothing after it.
[[nodiscard]] std::expected<Value, std::string> whole(std::string_view bytes) {
  // value_end gives the offset just past the first value. Requiring it to equal the size rejects
  // both truncated input and trailing bytes, such as two values sent back to back.
  auto end = mp::value_end(bytes);
  if (!end || *end != bytes.size()) return std::unexpected("not one MessagePack value");
  return Value(bytes);
}

// {"Name": body}: the name and the body.
[[nodiscard]] std::expected<std::pair<std::string_view, Value>, std::string> variant(
    const Value& v) {
  // Exactly one entry is required: an empty map or a map with two names is refused, since the
  // single name picks the message kind.
  auto entries = v.as_map();
  if (!entries || entries->size() != 1) return std::unexpected("not a one-entry map");
  auto name = (*entries)[0].first.as_str();
  if (!name) return std::unexpected("variant name is not a string");
  return std::pair{*name, (*entries)[0].second};
}

// Reads [[peer id, mask], ...] in the order given, and duplicate peer ids stay as separate
// entries. The peer id must fit in 32 bits; the mask may be any unsigned 64-bit value.
[[nodiscard]] std::expected<MaskPairs, std::string> read_masks(const Value& v,
                                                               std::string_view field) {
  auto list = v.as_array();
  if (!list) return std::unexpected(fmt::format("{} is not an array", field));
  MaskPairs out;
  for (auto& pair : *list) {
    auto items = pair.as_array();
    if (!items || items->size() != 2) {
      return std::unexpected(fmt::format("{} entry is not a pair", field));
    }
    auto peer = (*items)[0].as_uint();
    auto mask = (*items)[1].as_uint();
    if (!peer || *peer > 0xFFFFFFFFu || !mask) {
      return std::unexpected(fmt::format("{} entry is not [peer id, mask]", field));
    }
    out.emplace_back(static_cast<std::uint32_t>(*peer), *mask);
  }
  return out;
}

}  // namespace

// Only {"Room": map} is accepted. Unknown keys are skipped, and parameters, positions and
// platform_identifiers have their type checked but are not kept.
[[nodiscard]] std::expected<Hello, std::string> read_hello(std::string_view bytes) {
  auto v = whole(bytes);
  if (!v) return std::unexpected(v.error());
  auto var = variant(*v);
  if (!var) return std::unexpected("hello: " + var.error());
  if (var->first != "Room") return std::unexpected(fmt::format("hello: variant {}", var->first));
  auto entries = var->second.as_map();
  if (!entries) return std::unexpected("hello: HelloRoom is not a map");
  Hello h;
  bool token_seen = false;
  for (auto& [key, value] : *entries) {
    auto name = key.as_str();
    if (!name) return std::unexpected("hello: a key is not a string");
    if (*name == "token") {
      auto t = value.as_str();
      // A second token key fails the hello instead of overwriting the first one.
      if (!t || token_seen) return std::unexpected("hello: bad token");
      h.token = *t;
      token_seen = true;
    } else if (*name == "room_id") {
      // A nil room_id counts as absent and leaves h.room_id empty, just as leaving the key out
      // does. If room_id is repeated, the last one wins.
      if (value.is_nil()) continue;
      auto r = value.as_str();
      if (!r) return std::unexpected("hello: room_id is not a string");
      h.room_id = std::string(*r);
    } else if (*name == "user_data") {
      // Kept as the encoded bytes of whatever type was sent, not decoded, so they can be passed on
      // unchanged.
      h.user_data = value.bytes();
    } else if (*name == "channel_masks") {
      auto m = read_masks(value, "channel_masks");
      if (!m) return std::unexpected("hello: " + m.error());
      h.channel_masks = std::move(*m);
    } else if (*name == "parameters" && !value.as_map()) {
      return std::unexpected("hello: parameters is not a map");
    } else if ((*name == "positions" || *name == "platform_identifiers") && !value.as_array()) {
      return std::unexpected(fmt::format("hello: {} is not an array", *name));
    }
  }
  // The token is the only required key.
  if (!token_seen) return std::unexpected("hello: missing token");
  return h;
}

// Dispatches on the variant name to one of four kinds. Only that kind's fields are looked up by
// key, and any other keys in the body are ignored.
[[nodiscard]] std::expected<Call, std::string> read_call(std::string_view bytes) {
  auto v = whole(bytes);
  if (!v) return std::unexpected(v.error());
  auto var = variant(*v);
  if (!var) return std::unexpected("call: " + var.error());
  auto& [name, body] = *var;
  auto fields = body.as_map();
  if (!fields) return std::unexpected(fmt::format("call {}: body is not a map", name));
  Call c;
  auto find = [&](std::string_view key) -> std::optional<Value> { return body.get(key); };
  if (name == "Ping") {
    c.kind = Call::Kind::Ping;
    auto id = find("id");
    auto n = id ? id->as_uint() : std::nullopt;
    if (!n || *n > 0xFFFFFFFFu) return std::unexpected("call Ping: bad id");
    c.ping_id = static_cast<std::uint32_t>(*n);
  } else if (name == "ChangeSelf") {
    c.kind = Call::Kind::ChangeSelf;
    // Iterates in wire order, so change keeps the order the fields were sent in. Only user_data,
    // tags and parameters are kept, each as its raw encoded bytes, after a type check on tags and
    // parameters.
    for (auto& [key, value] : *fields) {
      auto k = key.as_str();
      if (!k) return std::unexpected("call ChangeSelf: a key is not a string");
      if (*k == "user_data" || *k == "tags" || *k == "parameters") {
        if (*k == "tags" && !value.as_array()) {
          return std::unexpected("call ChangeSelf: tags is not an array");
        }
        if (*k == "parameters" && !value.as_map()) {
          return std::unexpected("call ChangeSelf: parameters is not a map");
        }
        c.change.emplace_back(std::string(*k), std::string(value.bytes()));
      }
    }
  } else if (name == "SetChannelMasks") {
    c.kind = Call::Kind::SetChannelMasks;
    auto masks = find("masks");
    if (!masks) return std::unexpected("call SetChannelMasks: missing masks");
    auto m = read_masks(*masks, "masks");
    if (!m) return std::unexpected("call SetChannelMasks: " + m.error());
    c.masks = std::move(*m);
    // reset is optional and stays false when absent.
    if (auto reset = find("reset")) {
      auto b = reset->as_bool();
      if (!b) return std::unexpected("call SetChannelMasks: reset is not a boolean");
      c.reset = *b;
    }
  } else if (name == "SendMessage") {
    c.kind = Call::Kind::SendMessage;
    auto message = find("message");
    if (!message) return std::unexpected("call SendMessage: missing message");
    c.message = message->bytes();
    // Without peer_ids the list stays empty.
    if (auto ids = find("peer_ids")) {
      auto list = ids->as_array();
      if (!list) return std::unexpected("call SendMessage: peer_ids is not an array");
      for (auto& id : *list) {
        auto n = id.as_uint();
        if (!n || *n > 0xFFFFFFFFu) return std::unexpected("call SendMessage: bad peer id");
        c.peer_ids.push_back(static_cast<std::uint32_t>(*n));
      }
    }
  } else {
    return std::unexpected(fmt::format("unknown call {}", name));
  }
  return c;
}

[[nodiscard]] std::expected<MediaHeader, std::string> read_media_header(std::string_view d) {
  MediaHeader h;
  if (d.empty()) return std::unexpected("empty datagram");
  // The top two bits of the first byte give the prefix length, as in a QUIC variable-length
  // integer: 00, 01, 10 and 11 give 1, 2, 4 and 8 bytes. For example, a first byte of 0x47 gives
  // 0x47 >> 6 = 1, so the prefix is 2 bytes and the kind byte is d[2].
  h.prefix_len = std::size_t{1} << (std::uint8_t(d[0]) >> 6);
  if (d.size() <= h.prefix_len) return std::unexpected("no kind byte");
  h.kind = d[h.prefix_len];
  if (h.kind > 1) return std::unexpected(fmt::format("kind {}", h.kind));
  std::size_t pos = h.prefix_len + 1;
  // Reads one MessagePack value starting at pos and moves pos past it. It fails if the value runs
  // past the end of the datagram.
  auto next = [&]() -> std::expected<Value, std::string> {
    auto end = mp::value_end(d, pos);
    if (!end) return std::unexpected("header cut off");
    Value v(d.substr(pos, *end - pos));
    pos = *end;
    return v;
  };
  // peer_begin and peer_end bracket the encoded peer id, whose width varies with its value.
  h.peer_begin = pos;
  auto peer = next();
  if (!peer) return std::unexpected(peer.error());
  auto id = peer->as_uint();
  if (!id || *id > 0xFFFFFFFFu) return std::unexpected("bad peer id");
  h.peer_id = static_cast<std::uint32_t>(*id);
  h.peer_end = pos;
  // The positions array: only its header is taken here, then each position in turn.
  if (pos >= d.size()) return std::unexpected("no positions");
  // The array header is read by hand. A fixarray byte (0x90 to 0x9F) holds the count in its low
  // nibble; 0xDC and 0xDD are followed by a 2- or 4-byte big-endian count, and the size checks
  // ensure those bytes exist. For example, 0x93 gives 3, and DC 00 05 gives 5.
  std::uint8_t m = d[pos];
  std::uint64_t count = 0;
  if (m >= 0x90 && m <= 0x9F) {
    count = m & 0x0F;
    pos += 1;
  } else if ((m == 0xDC && d.size() - pos >= 3) || (m == 0xDD && d.size() - pos >= 5)) {
    const int n = m == 0xDC ? 2 : 4;
    for (int i = 1; i <= n; ++i) count = (count << 8) | std::uint8_t(d[pos + i]);
    pos += 1 + n;
  } else {
    return std::unexpected("positions are not an array");
  }
  // More than 12 positions is refused before any of them is read.
  if (count > 12) return std::unexpected("too many channels");
  h.positions = count;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto p = next();
    if (!p) return std::unexpected(p.error());
    auto items = p->as_array();
    if (!items) return std::unexpected("position is not an array");
    if (items->size() > 4) return std::unexpected("only 3d position supported");
    std::int64_t channel = 0;
    // A position has up to four integers: the first is the channel and the rest are coordinates
    // that must fit in int32. An empty position array leaves channel at 0, so it sets bit 0.
    for (std::size_t k = 0; k < items->size(); ++k) {
      auto n = (*items)[k].as_int();
      if (!n) return std::unexpected("position element is not an integer");
      if (k == 0) channel = *n;
      if (k > 0 && (*n < INT32_MIN || *n > INT32_MAX)) return std::unexpected("coordinate range");
    }
    if (channel < 0 || channel > 63) return std::unexpected("invalid channel");
    // The channel was checked to be in 0..63, so the shift fits. Repeated channels set the same
    // bit; channels 0 and 3 give 0b1001.
    h.channels |= std::uint64_t{1} << channel;
  }
  // Bytes after the last position are not examined.
  return h;
}

namespace {
// (address bit, peer id bit, width) of the peer id's pieces.
constexpr struct {
  // Each row moves width bits of the peer id, starting at bit from, to address bit at. Peer bits
  // 0-3 go to 1-4, bits 4-7 to 8-11, bits 8-15 to 24-31 and bits 16-31 to 37-52, so bit 52 is the
  // highest used. For example, peer 0x12 gives the address bits 0x104.
  int at, from, width;
} kPeerPieces[] = {{1, 0, 4}, {8, 4, 4}, {24, 8, 8}, {37, 16, 16}};
}  // namespace

// Gathers the four pieces back into the peer id. For 0x104, (0x104 >> 1) & 0xF = 2 and (0x104 >>
// 8) & 0xF = 1, which is shifted to bit 4, giving 0x12.
std::uint32_t address_peer(std::uint64_t address) {
  std::uint32_t peer = 0;
  for (auto p : kPeerPieces) {
    peer |= static_cast<std::uint32_t>((address >> p.at) & ((1u << p.width) - 1)) << p.from;
  }
  return peer;
}

// Clears each piece's bits and writes the peer's bits in their place; all other address bits are
// kept as they were.
std::uint64_t address_with_peer(std::uint64_t address, std::uint32_t peer) {
  for (auto p : kPeerPieces) {
    const std::uint64_t mask = ((std::uint64_t{1} << p.width) - 1) << p.at;
    address = (address & ~mask) | ((std::uint64_t{(peer >> p.from)} << p.at) & mask);
  }
  return address;
}

// Only address, priority and label are read, and any other fields in the Socket body are ignored.
// The address must be below 2^53, and priority and label must fit in int32.
[[nodiscard]] std::expected<SocketHello, std::string> read_uni_hello(std::string_view bytes) {
  auto v = whole(bytes);
  if (!v) return std::unexpected(v.error());
  auto var = variant(*v);
  if (!var) return std::unexpected("uni hello: " + var.error());
  if (var->first != "Socket") {
    return std::unexpected(fmt::format("uni hello: variant {}", var->first));
  }
  auto address = var->second.get("address");
  auto priority = var->second.get("priority");
  auto label = var->second.get("label");
  if (!address || !priority || !label) return std::unexpected("uni hello: missing field");
  auto a = address->as_uint();
  auto p = priority->as_int();
  auto l = label->as_int();
  if (!a || *a >= (std::uint64_t{1} << 53)) return std::unexpected("uni hello: bad address");
  auto i32 = [](std::int64_t x) { return x >= INT32_MIN && x <= INT32_MAX; };
  if (!p || !l || !i32(*p) || !i32(*l)) return std::unexpected("uni hello: bad priority or label");
  return SocketHello{*a, static_cast<std::int32_t>(*p), static_cast<std::int32_t>(*l)};
}

// Writes the three fields in a fixed order, so the output is the same whatever key order the
// client used.
std::string uni_hello(const SocketHello& h) {
  return mp::Writer()
      .map(1)
      .str("Socket")
      .map(3)
      .str("address")
      .uint(h.address)
      .str("priority")
      .sint(h.priority)
      .str("label")
      .sint(h.label)
      .take();
}

// Uses the same prefix rule as read_media_header, but the kind byte must be 2. Three values
// follow: address, priority and label. Only the address value and its span are kept; the other two
// are range-checked and then dropped.
[[nodiscard]] std::expected<SocketHeader, std::string> read_socket_header(std::string_view d) {
  SocketHeader h;
  if (d.empty()) return std::unexpected("empty datagram");
  h.prefix_len = std::size_t{1} << (std::uint8_t(d[0]) >> 6);
  if (d.size() <= h.prefix_len || d[h.prefix_len] != 2)
    return std::unexpected("not a socket datagram");
  std::size_t pos = h.prefix_len + 1;
  std::optional<Value> fields[3];
  for (auto& f : fields) {
    auto end = mp::value_end(d, pos);
    if (!end) return std::unexpected("header cut off");
    f = Value(d.substr(pos, *end - pos));
    // Records where the address value lies in d.
    if (&f == &fields[0]) h.address_begin = pos, h.address_end = *end;
    pos = *end;
  }
  auto a = fields[0]->as_uint();
  if (!a || *a >= (std::uint64_t{1} << 53)) return std::unexpected("bad address");
  for (int i = 1; i < 3; ++i) {
    auto n = fields[i]->as_int();
    if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::unexpected("bad priority or label");
  }
  h.address = *a;
  return h;
}

// Picks the shortest of 1, 2, 4 or 8 bytes, writes the value big-endian and ORs the length tag
// into the top two bits of the first byte. For example, 300 (0x12C) needs 2 bytes, 0x01 0x2C,
// which the tag turns into 0x41 0x2C.
std::string varint(std::uint64_t v) {
  std::string out;
  auto put = [&](std::uint64_t x, int bytes, std::uint8_t tag) {
    for (int i = bytes - 1; i >= 0; --i) {
      std::uint8_t b = (x >> (8 * i)) & 0xFF;
      if (i == bytes - 1) b |= tag;
      out.push_back(static_cast<char>(b));
    }
  };
  if (v < 64)
    put(v, 1, 0x00);
  else if (v < 16384)
    put(v, 2, 0x40);
  else if (v < (1u << 30))
    put(v, 4, 0x80);
  else
    put(v, 8, 0xC0);
  return out;
}

// Encodes {"Ok": {}}.
std::string ok_answer() { return mp::Writer().map(1).str("Ok").map(0).take(); }

std::string rejected_answer(std::string_view message) {
  return mp::Writer().map(1).str("Rejected").map(1).str("message").str(message).take();
}

std::string joined_event(std::string_view room_id, std::uint32_t own_peer_id,
                         std::string_view customer) {
  return mp::Writer()
      .map(1)
      .str("Joined")
      .map(3)
      .str("room_id")
      .str(room_id)
      .str("own_peer_id")
      .uint(own_peer_id)
      .str("customer")
      .str(customer)
      .take();
}

namespace {
// An empty user_data is replaced by a fixed two-byte value. raw copies bytes as they are, so zero
// bytes would leave the user_data key without a value.
std::string_view or_empty_bin(std::string_view user_data) {
  return user_data.empty() ? std::string_view("\xc4\x00", 2) : user_data;
}
}  // namespace

std::string peer_joined_event(std::uint32_t peer_id, std::string_view user_data) {
  return mp::Writer()
      .map(1)
      .str("PeerJoined")
      .map(2)
      .str("peer_id")
      .uint(peer_id)
      .str("user_data")
      .raw(or_empty_bin(user_data))
      .take();
}

std::string peer_left_event(std::uint32_t peer_id) {
  return mp::Writer().map(1).str("PeerLeft").map(1).str("peer_id").uint(peer_id).take();
}

// The body map counts peer_id plus one entry per field, so two changed fields give 3 entries. Each
// field value is written raw, so it must already be one encoded MessagePack value.
std::string peer_changed_event(std::uint32_t peer_id,
                               const std::vector<std::pair<std::string, std::string>>& fields) {
  mp::Writer w;
  w.map(1).str("PeerChanged").map(1 + fields.size()).str("peer_id").uint(peer_id);
  for (auto& [name, value] : fields) w.str(name).raw(value);
  return w.take();
}

// message is already-encoded value bytes and is copied in raw, not re-encoded.
std::string message_received_event(std::uint32_t sender, std::string_view message) {
  return mp::Writer()
      .map(1)
      .str("MessageReceived")
      .map(2)
      .str("sender_peer_id")
      .uint(sender)
      .str("message")
      .raw(message)
      .take();
}

std::string new_reconnect_token_event(std::string_view token) {
  return mp::Writer().map(1).str("NewReconnectToken").map(1).str("token").str(token).take();
}

}  // namespace vesk_test_server::room
