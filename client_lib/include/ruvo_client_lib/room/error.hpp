// RoomError: the error type of the room client. Its display texts are the reasons that room
// statuses carry:
//
//   Abandoned               "room has been abandoned"
//   Connect(text)           the text itself
//   ConnectionLost          "connection lost"
//   Requested               "room closed by user request"
//   Pool(pool error)        the pool error's text
//   Encode(encode error)    the encoder error's text
//   Decode(read error)      the MessagePack reader's text, or the room stream reader's
//                           ("failed to read MessagePack data", "value larger than N bytes")
//   Json(json error)        the JSON reader's text
//   UnpackedUserData        "user data not packed"
//   FilterRejectedUserData  "filter rejected user data"
//   Datagram(error)         "invalid datagram ({})"
#pragma once

#include <memory>
#include <ruvo_client_lib/connection_pool/error.hpp>
#include <ruvo_common/datagram/error.hpp>
#include <ruvo_common/error.hpp>
#include <ruvo_common/json/error.hpp>
#include <ruvo_common/msgpack/error.hpp>
#include <ruvo_common/room_stream/codec.hpp>
#include <string>

namespace ruvo_client_lib::room {

enum class RoomErrorKind {
  Abandoned,
  Connect,
  ConnectionLost,
  Requested,
  Pool,
  Encode,
  Decode,
  Json,
  UnpackedUserData,
  FilterRejectedUserData,
  Datagram,
};

class RoomError : public ruvo_common::BasicError<RoomErrorKind> {
 public:
  using Kind = RoomErrorKind;

  static RoomError abandoned();
  static RoomError connect(std::string text);
  static RoomError connection_lost();
  static RoomError requested();
  static RoomError pool(const connection_pool::ConnectionPoolError& e);
  static RoomError encode(const ruvo_common::room_stream::EncodeError& e);
  static RoomError decode(const ruvo_common::msgpack::ReadError& e);
  static RoomError decode(const ruvo_common::room_stream::DecodeError& e);
  static RoomError json(const ruvo_common::json::Error& e);
  static RoomError unpacked_user_data();
  static RoomError filter_rejected_user_data();
  static RoomError datagram(const ruvo_common::datagram::DeserializationError& e);

  // The variant name, with the carried value in debug form: `Connect("connect timeout")`.
  const std::string& debug_text() const { return debug_; }

 private:
  RoomError(Kind kind, std::string text, std::shared_ptr<const ruvo_common::ErrorCause> cause,
            std::string debug)
      : BasicError(kind, std::move(text), std::move(cause)), debug_(std::move(debug)) {}
  std::string debug_;
};

}  // namespace ruvo_client_lib::room
