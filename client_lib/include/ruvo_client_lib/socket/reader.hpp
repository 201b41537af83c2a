// The receiving side of a reliable socket: one incoming stream of the session, after its
// UniHello, read as [length][bytes] messages (socket_stream codec). Each complete message
// goes to the room's downstream as a DownstreamMessage::Socket {socket, message}.
//
// A message announced as longer than kMaxMessageBytes is skipped whole and the stream goes on
// with the next one; an empty message is delivered empty. What is held of a message grows with
// the bytes that arrive, never with the length a peer announces, so a stream holds at most what
// its peer has actually sent of the current message. The end of the stream or a read error
// ends the reader silently (a partly assembled message is dropped).
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <ruvo_client_lib/socket/socket.hpp>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/session/incoming_uni.hpp>
#include <ruvo_common/socket_stream/codec.hpp>
#include <vector>

namespace ruvo_client_lib::socket {

// Turns socket-stream items into messages. The pieces of a message are kept as they arrive
// (slices of the received chunks, no copy) and copied once, into a buffer of exactly the
// message's size, when the last piece comes; a message that arrives as one piece is handed on
// as that piece. Small pieces are joined as they come, so that a peer sending many tiny
// pieces cannot make the bookkeeping outweigh the bytes.
class MessageAssembler {
 public:
  // A complete message when `item` completes one.
  std::optional<ruvo_common::Bytes> push(ruvo_common::socket_stream::SocketStream item);

  // Bytes held of the message being assembled.
  std::size_t buffered() const { return held_; }
  // Memory held for it: the pieces kept and the joining buffer's capacity.
  std::size_t capacity() const { return held_ - joining_.size() + joining_.capacity(); }

 private:
  void reset();
  // Makes the joined small pieces one piece.
  void close_joining();
  ruvo_common::Bytes take_message();

  std::vector<ruvo_common::Bytes> pieces_;
  std::vector<std::uint8_t> joining_;      // small pieces after the last kept piece
  std::size_t held_ = 0;                   // bytes in pieces_ and joining_
  std::optional<std::uint64_t> expected_;  // none: no message assembled (data discarded)
};

// Starts the reader task of one incoming stream on `executor` (detached). It keeps `socket`
// alive while it runs and delivers through the room's downstream while the room exists.
void start_reader(const asio::any_io_executor& executor,
                  ruvo_common::session::FramedUniStream stream, std::shared_ptr<Socket> socket,
                  std::weak_ptr<room::Room> room);

}  // namespace ruvo_client_lib::socket
