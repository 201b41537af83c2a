/*
 * Builds each RoomError with a kind, a user-facing text, an optional underlying cause and a debug
 * text shaped like Kind("detail"), quoting the detail with debug_quoted. Errors wrapping a pool,
 * encode, decode or datagram failure carry that failure's cause; the others carry none.
 */
#include <ruvo_client_lib/room/error.hpp>

namespace ruvo_client_lib::room {

using connection_pool::debug_quoted;

RoomError RoomError::abandoned() {
  return {Kind::Abandoned, "room has been abandoned", {}, "Abandoned"};
}

RoomError RoomError::connect(std::string text) {
  std::string debug = "Connect(" + debug_quoted(text) + ")";
  return {Kind::Connect, std::move(text), {}, std::move(debug)};
}

RoomError RoomError::connection_lost() {
  return {Kind::ConnectionLost, "connection lost", {}, "ConnectionLost"};
}

RoomError RoomError::requested() {
  return {Kind::Requested, "room closed by user request", {}, "Requested"};
}

RoomError RoomError::pool(const connection_pool::ConnectionPoolError& e) {
  // The pool error's own debug text is nested unquoted inside Pool(...).
  return {Kind::Pool, e.text(), e.cause(), "Pool(" + e.debug_text() + ")"};
}

RoomError RoomError::encode(const ruvo_common::room_stream::EncodeError& e) {
  return {Kind::Encode, e.text(), e.cause(), "Encode(" + debug_quoted(e.text()) + ")"};
}

RoomError RoomError::decode(const ruvo_common::msgpack::ReadError& e) {
  return {Kind::Decode, e.text(), e.cause(), "Decode(" + debug_quoted(e.text()) + ")"};
}

RoomError RoomError::decode(const ruvo_common::room_stream::DecodeError& e) {
  return {Kind::Decode, e.text(), e.cause(), "Decode(" + debug_quoted(e.text()) + ")"};
}

RoomError RoomError::json(const ruvo_common::json::Error& e) {
  return {Kind::Json, e.text(), {}, "Json(" + debug_quoted(e.text()) + ")"};
}

RoomError RoomError::unpacked_user_data() {
  return {Kind::UnpackedUserData, "user data not packed", {}, "UnpackedUserData"};
}

RoomError RoomError::filter_rejected_user_data() {
  return {Kind::FilterRejectedUserData, "filter rejected user data", {}, "FilterRejectedUserData"};
}

RoomError RoomError::datagram(const ruvo_common::datagram::DeserializationError& e) {
  // The datagram error's text is wrapped in the user text, so a text of "bad header" reads
  // "invalid datagram (bad header)".
  return {Kind::Datagram, "invalid datagram (" + e.text() + ")", e.as_cause(),
          "Datagram(" + debug_quoted(e.text()) + ")"};
}

}  // namespace ruvo_client_lib::room
