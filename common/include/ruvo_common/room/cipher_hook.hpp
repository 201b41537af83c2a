// The room's cipher hook (RpcFilter), the identity hook (NoFilter) and the room status.
//
// RpcFilter is the one hook through which end-to-end encryption enters a room: the own user
// data and messages are sealed on their way out and other peers' user data and messages opened
// on their way in; voice datagram bodies are sealed and opened by the room's media path; and
// the room tells it, as values, the two happenings that make peer keys obsolete (a peer left,
// the room was left). The room client holds it and the cipher implements it; neither sees the
// other.
//
// The RPC operations take bytes and give bytes, or nothing, which means "drop this item"; the
// datagram operations give the reason when the datagram must not go out or cannot be opened.
// No operation takes a room lock or waits. The RPC operations and the event calls run on the
// pool thread; seal_datagram runs on the thread that sends, sometimes under the room's hello
// lock (lock order: hello lock, then the hook's). Since senders take the hook's lock, an
// implementation must not hold it across reading an event: what it needs of one arrives here
// as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/ids.hpp>
#include <span>
#include <string>
#include <string_view>

namespace ruvo_common::room {

enum class RoomStatus : std::uint8_t { Joining = 0, Joined = 1, Closed = 2 };

// "joining", "joined", "closed": the status as the RoomStatusChanged event writes it.
std::string_view to_string(RoomStatus status);

// How many bytes a hook's outgoing_user_data and outgoing_message may add to what they are given.
struct FilterOverhead {
  std::size_t user_data = 0;
  std::size_t message = 0;
};

class RpcFilter {
 public:
  virtual ~RpcFilter() = default;
  // The own packed user data.
  virtual std::optional<Bytes> outgoing_user_data(Bytes data) = 0;
  // The user data of a "PeerJoined" or "PeerChanged" event.
  virtual std::optional<Bytes> incoming_user_data(api::PeerId sender, Bytes data) = 0;
  // A packed message payload.
  virtual std::optional<Bytes> outgoing_message(Bytes data) = 0;
  // The payload of a "MessageReceived" event.
  virtual std::optional<Bytes> incoming_message(api::PeerId sender, Bytes data) = 0;

  // The most the two outgoing operations add to their bytes (a cipher's envelope), the same
  // for the life of the hook: what the server relays of them to the other members is checked
  // against what those read of one event before it is sent.
  virtual FilterOverhead rpc_overhead() const { return {}; }

  // The datagram operations and event calls below default to a hook that leaves datagrams
  // alone and ignores events (a filter of the RPC traffic only).

  // How much longer than its plain body a sealed datagram body can be; the same for the life
  // of the hook.
  virtual std::size_t datagram_overhead() const { return 0; }
  // Seals an outgoing datagram body into `out`. The caller has read its header (kind byte on)
  // and written it, `header_size` bytes, at the front of `out`; `content` is the rest of the
  // plain body, apart from `out`. A caller that could not read a header passes 0 and the whole
  // body as `content`, and the hook reads what it needs itself. `out` holds at least
  // header_size + content.size() + datagram_overhead() bytes. The length written.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> seal_datagram(
      std::size_t header_size, std::span<const std::uint8_t> content, std::span<std::uint8_t> out) {
    if (!content.empty()) std::memcpy(out.data() + header_size, content.data(), content.size());
    return header_size + content.size();
  }
  // The body of a datagram from `sender`, opened; `body` itself (no copy) when nothing was
  // sealed. A body that no other Bytes shares may be opened where it lies.
  [[nodiscard]] virtual std::expected<Bytes, std::string> open_datagram(api::PeerId /*sender*/,
                                                                        Bytes body) {
    return body;
  }
  // A "PeerLeft" event for `peer`, before it is delivered.
  virtual void peer_left(api::PeerId /*peer*/) {}
  // A status change of the room (any status), before it is delivered: every peer it knew is
  // to be met again.
  virtual void room_left() {}
};

// Passes everything unchanged (no copy).
class NoFilter final : public RpcFilter {
 public:
  std::optional<Bytes> outgoing_user_data(Bytes data) override { return data; }
  std::optional<Bytes> incoming_user_data(api::PeerId, Bytes data) override { return data; }
  std::optional<Bytes> outgoing_message(Bytes data) override { return data; }
  std::optional<Bytes> incoming_message(api::PeerId, Bytes data) override { return data; }
};

}  // namespace ruvo_common::room
