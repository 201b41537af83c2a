/*
 * Checks the user-facing text and the debug form of each RoomError factory shown, including those
 * wrapping a connection pool error or a datagram error, and the lowercase strings that RoomStatus
 * values convert to.
 */
#include <gtest/gtest.h>

#include <ruvo_client_lib/connection_pool/error.hpp>
#include <ruvo_client_lib/downstream.hpp>
#include <ruvo_client_lib/room/error.hpp>
#include <ruvo_common/datagram/error.hpp>

namespace {

using ruvo_client_lib::connection_pool::ConnectionPoolError;
using ruvo_client_lib::room::RoomError;

TEST(RoomError, TextsAndDebugForms) {
  struct Case {
    RoomError error;
    std::string text;
    std::string debug;
  };
  // For wrapped errors the debug form nests the inner one, as in Pool(Closed), and string payloads
  // appear quoted there but bare in the text.
  const Case cases[] = {
      {RoomError::abandoned(), "room has been abandoned", "Abandoned"},
      {RoomError::connect("connect timeout"), "connect timeout", "Connect(\"connect timeout\")"},
      {RoomError::connection_lost(), "connection lost", "ConnectionLost"},
      {RoomError::requested(), "room closed by user request", "Requested"},
      {RoomError::pool(ConnectionPoolError::rejected("full")), "open room was rejected: full",
       "Pool(OpenRoomRejected(\"full\"))"},
      {RoomError::pool(ConnectionPoolError::closed()), "connection pool is closed", "Pool(Closed)"},
      {RoomError::unpacked_user_data(), "user data not packed", "UnpackedUserData"},
      {RoomError::filter_rejected_user_data(), "filter rejected user data",
       "FilterRejectedUserData"},
      {RoomError::datagram(ruvo_common::datagram::errors::invalid("trailing bytes")),
       "invalid datagram (trailing bytes)", "Datagram(\"trailing bytes\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
}

TEST(RoomStatus, JsonStrings) {
  using ruvo_client_lib::downstream::RoomStatus;
  // The unqualified to_string is found by argument-dependent lookup in the namespace of
  // RoomStatus.
  EXPECT_EQ(to_string(RoomStatus::Joining), "joining");
  EXPECT_EQ(to_string(RoomStatus::Joined), "joined");
  EXPECT_EQ(to_string(RoomStatus::Closed), "closed");
}

}  // namespace
