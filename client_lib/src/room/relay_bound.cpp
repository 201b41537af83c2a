#include <fmt/format.h>

#include <ruvo_client_lib/room/relay_bound.hpp>
#include <ruvo_common/room_stream/codec.hpp>
#include <string_view>
#include <vector>

namespace ruvo_client_lib::room {

namespace {

namespace room_api = ruvo_common::api::ruvo::room;

// A fixstr of `text`: its marker and bytes.
constexpr std::uint64_t fixstr(std::string_view text) { return 1 + text.size(); }
constexpr std::uint64_t kPeerId = 5;  // 0xCE and four bytes

// The bytes of `data` as the RPC filter receives them: a binary value's bytes, or the packed
// form of a structured one.
// A form too large to be written at all counts as too large.
constexpr std::uint64_t kUnwritable = UINT32_MAX;

std::uint64_t packed_size(const room_api::UserData& data) {
  if (const auto* bytes = data.if_binary()) return bytes->size();
  std::vector<std::uint8_t> out;
  if (!ruvo_common::room_stream::MsgPackEncoder{}.encode(data, out)) return kUnwritable;
  return out.size();
}

// A binary value of n bytes; the server writes none as an empty one.
std::uint64_t bin(std::uint64_t n) { return (n < 256 ? 2 : n < 65536 ? 3 : 5) + n; }

std::uint64_t peer_change_entries(const room_api::PeerChange& change, FilterOverhead overhead) {
  std::uint64_t size = 0;
  if (change.user_data) {
    size += fixstr("user_data") + bin(packed_size(*change.user_data) + overhead.user_data);
  }
  // Tags and parameters pass unfiltered: their own form, less the map header written with them.
  room_api::PeerChange rest{std::nullopt, change.tags, change.parameters};
  std::vector<std::uint8_t> out;
  if (!ruvo_common::room_stream::MsgPackEncoder{}.encode(rest, out)) return kUnwritable;
  return size + out.size() - 1;
}

std::expected<void, RelayError> bounded(std::string_view what, std::uint64_t size) {
  constexpr std::size_t kBound = ruvo_common::room_stream::kMaxValueBytes;
  if (size <= kBound) return {};
  return std::unexpected(RelayError(
      RelayErrorKind::TooLarge,
      fmt::format("{} too large: the other members would receive it in {} bytes, more than the "
                  "{} they read of one event",
                  what, size, kBound)));
}

}  // namespace

std::uint64_t relayed_size(const room_api::Call& call, FilterOverhead overhead) {
  if (const auto* change = std::get_if<room_api::Call::ChangeSelf>(&call.body)) {
    return 1 + fixstr("PeerChanged") + 1 + fixstr("peer_id") + kPeerId +
           peer_change_entries(change->change, overhead);
  }
  if (const auto* message = std::get_if<room_api::Call::SendMessage>(&call.body)) {
    return 1 + fixstr("MessageReceived") + 1 + fixstr("sender_peer_id") + kPeerId +
           fixstr("message") + bin(packed_size(message->message) + overhead.message);
  }
  return 0;
}

std::uint64_t relayed_size(const room_api::UserData& hello_user_data, FilterOverhead overhead) {
  return 1 + fixstr("PeerJoined") + 1 + fixstr("peer_id") + kPeerId + fixstr("user_data") +
         bin(packed_size(hello_user_data) + overhead.user_data);
}

std::expected<void, RelayError> check_relayed(const room_api::Call& call, FilterOverhead overhead) {
  const bool message = std::holds_alternative<room_api::Call::SendMessage>(call.body);
  return bounded(message ? "message" : "peer change", relayed_size(call, overhead));
}

std::expected<void, RelayError> check_relayed(const room_api::UserData& hello_user_data,
                                              FilterOverhead overhead) {
  return bounded("user data", relayed_size(hello_user_data, overhead));
}

}  // namespace ruvo_client_lib::room
