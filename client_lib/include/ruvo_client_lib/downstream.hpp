// Downstream: the one callback through which the room client hands what it receives to the
// layer above: room statuses, room events (JSON text), voice datagrams and peer-socket
// messages. Every delivery runs synchronously on the connection pool's thread, inside the
// task that produced the item, with no lock of the room client held, so the callback may call
// back into the room (for example to queue a re-send of the user data). It must not block:
// the whole pool waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ruvo_client_lib/debug/statistics.hpp>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/room/cipher_hook.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace ruvo_client_lib::room {
class Room;
}
namespace ruvo_client_lib::socket {
// A peer socket; built with the peer-socket support.
class Socket;
}  // namespace ruvo_client_lib::socket

namespace ruvo_client_lib::downstream {

using ruvo_common::room::RoomStatus;
using ruvo_common::room::to_string;

// What a "Joined" event tells the join watch, taken from the decoded event: present when its
// body has a non-negative integer "own_peer_id" (its low 32 bits kept) and string "room_id"
// and "customer".
struct Joined {
  std::uint32_t own_peer_id = 0;
  std::string room_id;
  std::string customer;
  friend bool operator==(const Joined&, const Joined&) = default;
};

// One room event past the room's RPC filter: its JSON text and the values read from it.
struct Event {
  std::string text;
  std::optional<Joined> joined;
  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace ruvo_client_lib::downstream

namespace ruvo_client_lib {

struct DownstreamMessage {
  struct Status {
    std::shared_ptr<room::Room> room;
    downstream::RoomStatus status;
    std::string reason;  // empty for a successful join
  };
  struct Rpc {
    std::shared_ptr<room::Room> room;
    std::string text;  // one room event as JSON, already through the room's RPC filter
    std::optional<downstream::Joined> joined;  // for a "Joined" event
  };
  struct Media {
    std::uint32_t peer_id;       // the sender in the datagram's media header
    std::uint32_t stream_id;     // the audio content's ssrc id; 0 without audio content
    std::uint64_t channel_mask;  // bit n = channel n
    std::shared_ptr<room::Room> room;
    std::uint64_t session_id;     // the session prefix it arrived with
    ruvo_common::Bytes datagram;  // the body behind the prefix (kind byte on), opened
    // `datagram` parsed once; its audio payload is a slice of `datagram`.
    ruvo_common::datagram::Datagram parsed;
  };
  struct Socket {
    std::shared_ptr<socket::Socket> socket;
    ruvo_common::Bytes data;  // the message payload only
  };

  std::variant<Status, Rpc, Media, Socket> value;
};

// A shared handle on the callback; copies share it.
class Downstream {
 public:
  using Callback = std::function<void(DownstreamMessage)>;
  static constexpr std::chrono::seconds kWindow{5};

  explicit Downstream(Callback callback);

  void emit_room_status(std::shared_ptr<room::Room> room, downstream::RoomStatus status,
                        std::string reason) const;
  void emit_rpc(std::shared_ptr<room::Room> room, std::string text,
                std::optional<downstream::Joined> joined = std::nullopt) const;
  void emit_media(std::shared_ptr<room::Room> room, std::uint32_t peer_id, std::uint32_t stream_id,
                  std::uint64_t channel_mask, std::uint64_t session_id, ruvo_common::Bytes body,
                  ruvo_common::datagram::Datagram parsed) const;
  void emit_socket(std::shared_ptr<socket::Socket> socket, ruvo_common::Bytes data) const;

  // Diagnostics: the number of samples in each window (status and events, media, sockets).
  std::size_t event_samples() const;
  std::size_t media_samples() const;
  std::size_t socket_samples() const;

 private:
  struct Window {
    mutable std::mutex mutex;
    debug::Statistics stats{kWindow};
  };
  struct Inner {
    Callback callback;
    Window events, media, sockets;
  };
  void deliver(Window& window, DownstreamMessage message) const;
  static std::size_t samples(const Window& window);

  std::shared_ptr<Inner> inner_;
};

}  // namespace ruvo_client_lib
