// Worker: serves one open session of one room, inside the room's task. It waits on the room's
// command queue and the session reader at once (each round starting at a source chosen at
// random) and handles each item completely before it waits again: it parses, filters and
// sends the application's calls, re-sends the own user data, filters and delivers the
// server's events, and delivers each voice datagram with the channel mask computed against the
// own positions. It never ends normally: it returns the error that ended it.
//
//   the command queue closed (the room is gone)   Abandoned
//   Close                                         Requested
//   Close from the pool as it stops               Pool (the pool's Closed)
//   the session reader ended                      ConnectionLost
//   a call that is not a valid Call               Json
//   a call or re-sent user data not written       Encode
//   an event value that does not decode           Decode
//   a room stream that cannot be framed           Decode (through the reader)
//   a datagram that does not parse                Datagram ("invalid datagram ({})")
//
// Logs under ruvo_client_lib::room::worker: each call sent (DEBUG "sending rpc ...", integers
// in upper-case hexadecimal) and each call the filter refuses (WARN "dropped call because {}").
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <ruvo_client_lib/connection_pool/session.hpp>
#include <ruvo_client_lib/room/commands.hpp>
#include <ruvo_client_lib/room/error.hpp>
#include <ruvo_client_lib/room/filter.hpp>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/position.hpp>
#include <span>
#include <string>

namespace ruvo_client_lib::room {

class Room;
class WriterCell;

class Worker {
 public:
  Worker(connection_pool::SessionReader reader,
         std::shared_ptr<connection_pool::SessionWriter> writer, std::weak_ptr<Room> room,
         RpcFilter& filter, CommandQueue& commands);

  // `resend_user_data_first`: the own user data goes out before anything else (a re-send
  // asked for while the session was being opened). A room that leaves (Requested, Abandoned,
  // Pool) first lets the reliable sockets of the session write what they were given, until
  // the peer has acknowledged it, while the server answers (AnswerWatch): the server relays a
  // socket's messages only while its sender is in the room.
  asio::awaitable<RoomError> run(bool resend_user_data_first = false);

 private:
  asio::awaitable<RoomError> serve(bool resend_user_data_first);
  asio::awaitable<void> let_sockets_finish();
  // One item each, handled completely; a value ends the session with that error.
  asio::awaitable<std::optional<RoomError>> handle(RoomMessage message);
  asio::awaitable<std::optional<RoomError>> send_rpc(std::string text);
  asio::awaitable<std::optional<RoomError>> resend_user_data();
  std::optional<RoomError> recv_rpc(const ruvo_common::Bytes& frame);
  // A server event passed over as too large: counted; a peer whose user data alone made it
  // too large is still reported, without the user data.
  std::optional<RoomError> recv_oversized_rpc(const ruvo_common::Bytes& head);
  std::optional<RoomError> recv_datagram(ruvo_common::Bytes datagram);
  std::optional<RoomError> on_new_uni_stream(ruvo_common::session::IncomingUniStream stream);

  connection_pool::SessionReader reader_;
  std::shared_ptr<connection_pool::SessionWriter> writer_;
  std::weak_ptr<Room> room_;
  std::shared_ptr<WriterCell> cell_;  // of this session: its sockets
  RpcFilter& filter_;
  RoomFilter room_filter_;
  CommandQueue& commands_;
};

// The channel mask of an incoming media datagram: bit (channel mod 64) for every carried
// position within squared distance 1.5 of the own position on its channel (the origin when
// there is none); when none is near, every carried channel; 0 when none is carried.
// `own` is sorted by channel, one entry per channel.
std::uint64_t media_mask(std::span<const ruvo_common::position::Position> own,
                         std::span<const ruvo_common::position::Position> carried);

// A datagram as received (session-id prefix first), through the room's media path: media goes
// to the room's downstream with its channel mask; socket datagrams to the socket they belong
// to. A datagram that does not split, open or parse is dropped and counted in the room's
// dropped datagrams; it never ends the session, so the result is always none.
// The error a room ends with on `close`: Requested, or the pool's Closed when the pool asked.
RoomError close_error(const RoomMessage::Close& close);

std::optional<RoomError> receive_datagram(const std::shared_ptr<Room>& room,
                                          ruvo_common::Bytes datagram);

// A socket datagram from a peer: to the socket its address belongs to, made on first contact
// when the peer opened it (its address gets the reply flag), then delivered with the payload.
// Traffic from peer 0 and replies for sockets that no longer exist are dropped.
void receive_socket_datagram(const std::shared_ptr<Room>& room,
                             const ruvo_common::datagram::SocketHeader& header,
                             ruvo_common::Bytes payload);

// The text of a call for the log: its debug form with integers in upper-case hexadecimal.
std::string call_log_text(const ruvo_common::api::ruvo::room::Call& call);

}  // namespace ruvo_client_lib::room
