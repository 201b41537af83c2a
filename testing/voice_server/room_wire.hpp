// What the room server reads from clients and writes to them: the join hello, calls, media
// datagram headers, and the answers and events. Read with the server's own MessagePack
// reader (msgpack_scan.hpp), so the client's codecs are checked, not trusted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "msgpack_scan.hpp"

namespace vesk_test_server::room {

using MaskPairs = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

// {"Room": HelloRoom}: the fields the server uses. `user_data` is the value's bytes as sent
// (empty when absent).
struct Hello {
  std::string token;
  std::optional<std::string> room_id;
  std::string user_data;
  MaskPairs channel_masks;
};
[[nodiscard]] std::expected<Hello, std::string> read_hello(std::string_view value);

struct Call {
  enum class Kind { Ping, ChangeSelf, SetChannelMasks, SendMessage } kind = Kind::Ping;
  std::uint32_t ping_id = 0;
  // ChangeSelf: the given fields as (name, value bytes), in the order sent.
  std::vector<std::pair<std::string, std::string>> change;
  MaskPairs masks;
  bool reset = false;
  std::vector<std::uint32_t> peer_ids;
  std::string message;  // value bytes
};
[[nodiscard]] std::expected<Call, std::string> read_call(std::string_view value);

// The header of a media (kind 0) or audio (kind 1) datagram.
struct MediaHeader {
  std::size_t prefix_len = 0;  // the session id prefix
  std::uint8_t kind = 0;
  std::size_t peer_begin = 0, peer_end = 0;  // where the sender's peer id stands
  std::uint32_t peer_id = 0;
  std::uint64_t channels = 0;  // bit (channel mod 64) per carried position
  std::size_t positions = 0;
};
// Kinds other than 0 and 1 give the error "kind N".
[[nodiscard]] std::expected<MediaHeader, std::string> read_media_header(std::string_view datagram);

// A peer socket's address: a reply flag, the remote peer id (32 bits) and a port (20 bits)
// spread over the low 53 bits.
std::uint32_t address_peer(std::uint64_t address);
std::uint64_t address_with_peer(std::uint64_t address, std::uint32_t peer);

// {"Socket": HelloSocket}, the first value on a peer socket's stream.
struct SocketHello {
  std::uint64_t address = 0;
  std::int32_t priority = 0;
  std::int32_t label = 0;
};
[[nodiscard]] std::expected<SocketHello, std::string> read_uni_hello(std::string_view value);
std::string uni_hello(const SocketHello& hello);

// The header of a socket datagram (kind 2): where its address stands.
struct SocketHeader {
  std::size_t prefix_len = 0;
  std::size_t address_begin = 0, address_end = 0;
  std::uint64_t address = 0;
};
[[nodiscard]] std::expected<SocketHeader, std::string> read_socket_header(
    std::string_view datagram);

// QUIC variable-length integer (RFC 9000 section 16), shortest form.
std::string varint(std::uint64_t v);

// Answers and events, in the server's key order.
std::string ok_answer();
std::string rejected_answer(std::string_view message);
std::string joined_event(std::string_view room_id, std::uint32_t own_peer_id,
                         std::string_view customer);
std::string peer_joined_event(std::uint32_t peer_id, std::string_view user_data);
std::string peer_left_event(std::uint32_t peer_id);
std::string peer_changed_event(std::uint32_t peer_id,
                               const std::vector<std::pair<std::string, std::string>>& fields);
std::string message_received_event(std::uint32_t sender, std::string_view message);
std::string new_reconnect_token_event(std::string_view token);

}  // namespace vesk_test_server::room
