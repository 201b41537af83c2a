// Reaches into a room for tests: what its own task would deliver downstream.
#pragma once

#include <ruvo_client_lib/room/room.hpp>
#include <string>
#include <utility>

namespace ruvo_client_lib::room {

struct TestPeer {
  static void deliver_status(Room& room, downstream::RoomStatus status, std::string reason) {
    room.deliver_status(status, std::move(reason));
  }
  static void deliver_event(Room& room, downstream::Event event) {
    room.deliver_event(std::move(event));
  }
};

}  // namespace ruvo_client_lib::room
