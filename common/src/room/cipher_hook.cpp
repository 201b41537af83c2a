/*
 * Gives each RoomStatus its lowercase name.
 */
#include <ruvo_common/room/cipher_hook.hpp>

namespace ruvo_common::room {

std::string_view to_string(RoomStatus status) {
  switch (status) {
    case RoomStatus::Joining:
      return "joining";
    case RoomStatus::Joined:
      return "joined";
    case RoomStatus::Closed:
      return "closed";
  }
  // A value outside the named cases maps to "closed".
  return "closed";
}

}  // namespace ruvo_common::room
