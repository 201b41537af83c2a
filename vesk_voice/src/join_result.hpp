// JoinResult: the value of a room's join-result watch, as the room sink publishes it and
// joined() reports it.
//
//   Pending --"Joined" event--> Joined --status "joining"--> Pending
//   Pending or Joined --status "closed"--> Failed (the reason, or "room closed")
#pragma once

#include <cstdint>
#include <optional>
#include <ruvo_common/room/cipher_hook.hpp>
#include <string>
#include <string_view>

#include "py/ref.hpp"

namespace vesk_voice::network {

struct JoinResult {
  enum class Kind { kPending, kJoined, kFailed };
  Kind kind = Kind::kPending;
  std::string room_id;       // kJoined
  std::string customer;      // kJoined
  uint32_t own_peer_id = 0;  // kJoined
  std::string message;       // kFailed

  // The value of a "Joined" event, as the room client reads it from the event.
  static JoinResult joined(std::string room_id, std::string customer, uint32_t own_peer_id);
  static JoinResult failed(std::string message);
};

using RoomStatus = ruvo_common::room::RoomStatus;

// The watch value after a status change: Failed for closed ("room closed" for an empty
// reason), Pending for joining, unchanged (nullopt) for joined.
std::optional<JoinResult> on_status(RoomStatus status, std::string_view reason);

// {"RoomStatusChanged":{"message":reason,"status":status}}, compact.
std::string status_changed_text(RoomStatus status, std::string_view reason);

// For the watch: whether a wait can complete with this value.
bool settled(const JoinResult& result);

// joined()'s outcome under the GIL: (own_peer_id, room_id, customer), or a VeskError instance
// ("failed to join room: {}", or "room has been closed" once the sender is gone while
// pending) with `is_error` set.
PyObject* to_python(const JoinResult& result, bool closed, bool& is_error);

}  // namespace vesk_voice::network
