#include <algorithm>
#include <ruvo_client_lib/socket/reader.hpp>
#include <ruvo_common/task.hpp>

namespace ruvo_client_lib::socket {

using ruvo_common::Bytes;
using ruvo_common::socket_stream::SocketStream;

namespace {
// The most one read takes from the stream.
constexpr std::size_t kReadChunk = 64 * 1024;
// Pieces shorter than this are copied into the joining buffer rather than kept: a kept piece
// costs its slice and its allocation's bookkeeping (some 64 bytes), a share that stays small
// above this size.
constexpr std::size_t kJoinBelow = 512;
}  // namespace

void MessageAssembler::reset() {
  pieces_.clear();
  joining_.clear();
  held_ = 0;
  expected_.reset();
}

void MessageAssembler::close_joining() {
  if (joining_.empty()) return;
  pieces_.push_back(Bytes::copy_from(joining_));
  joining_.clear();
}

Bytes MessageAssembler::take_message() {
  close_joining();
  Bytes message;
  if (pieces_.size() == 1) {
    message = std::move(pieces_.front());
  } else {
    // One copy into a buffer of exactly the message's size.
    std::vector<std::uint8_t> joined;
    joined.reserve(held_);
    for (const Bytes& piece : pieces_) joined.insert(joined.end(), piece.begin(), piece.end());
    message = Bytes::from_vector(std::move(joined));
  }
  reset();
  return message;
}

std::optional<Bytes> MessageAssembler::push(SocketStream item) {
  if (item.kind == SocketStream::Kind::Length) {
    reset();
    // An announcement beyond the limit: its bytes are skipped as they come.
    if (item.length > kMaxMessageBytes) return std::nullopt;
    if (item.length == 0) return Bytes();
    expected_ = item.length;
    return std::nullopt;
  }
  if (!expected_ || item.data.empty()) return std::nullopt;
  const std::size_t want = static_cast<std::size_t>(*expected_);
  Bytes piece =
      item.data.size() > want - held_ ? item.data.slice(0, want - held_) : std::move(item.data);
  if (held_ == 0 && piece.size() == want) {
    reset();
    return piece;  // the whole message in one piece: no copy at all
  }
  held_ += piece.size();
  if (piece.size() < kJoinBelow) {
    joining_.insert(joining_.end(), piece.begin(), piece.end());
    if (joining_.size() >= kJoinBelow) close_joining();
  } else {
    close_joining();
    pieces_.push_back(std::move(piece));
  }
  if (held_ < want) return std::nullopt;
  return take_message();
}

namespace {

asio::awaitable<void> read_messages(ruvo_common::session::FramedUniStream framed,
                                    std::shared_ptr<Socket> socket,
                                    std::weak_ptr<room::Room> weak_room) {
  auto [stream, chain] = std::move(framed).into_parts();
  ruvo_common::socket_stream::SocketStreamDecoder decoder;
  MessageAssembler assembler;
  for (;;) {
    auto item = decoder.decode(chain);
    if (!item) co_return;  // not a socket stream: stop reading it
    if (*item) {
      auto message = assembler.push(std::move(**item));
      if (!message) continue;
      auto room = weak_room.lock();
      if (room && room->downstream()) room->downstream()->emit_socket(socket, std::move(*message));
      continue;
    }
    // Everything that arrived since the last read: one turn of the event loop per burst.
    auto pieces = co_await stream.stream().read_chunks(kReadChunk);
    if (!pieces || !*pieces) co_return;  // a read failure, or the end
    for (Bytes& piece : **pieces) chain.push(std::move(piece));
  }
}

}  // namespace

void start_reader(const asio::any_io_executor& executor,
                  ruvo_common::session::FramedUniStream stream, std::shared_ptr<Socket> socket,
                  std::weak_ptr<room::Room> room) {
  ruvo_common::task::spawn(executor, "reliable socket reader",
                           read_messages(std::move(stream), std::move(socket), std::move(room)));
}

}  // namespace ruvo_client_lib::socket
