#include <algorithm>
#include <ruvo_client_lib/socket/reader.hpp>
#include <ruvo_common/task.hpp>

namespace ruvo_client_lib::socket {

using ruvo_common::Bytes;
using ruvo_common::socket_stream::SocketStream;

namespace {
// The most one read takes from the stream.
constexpr std::size_t kReadChunk = 64 * 1024;
}  // namespace

std::optional<Bytes> MessageAssembler::push(const SocketStream& item) {
  if (item.kind == SocketStream::Kind::Length) {
    buffer_ = {};
    expected_.reset();
    // An announcement beyond the limit: its bytes are skipped as they come.
    if (item.length > kMaxMessageBytes) return std::nullopt;
    if (item.length == 0) return Bytes();
    expected_ = item.length;
    return std::nullopt;
  }
  if (!expected_) return std::nullopt;
  const std::size_t want = static_cast<std::size_t>(*expected_);
  const std::size_t take = std::min(item.data.size(), want - buffer_.size());
  const std::size_t needed = buffer_.size() + take;
  if (needed > buffer_.capacity()) {
    // Grow with what arrives (doubling), never past the announced length: the buffer holds
    // what the peer has sent, and a finished message carries no spare capacity.
    buffer_.reserve(std::min(want, std::max(needed, buffer_.capacity() * 2)));
  }
  buffer_.insert(buffer_.end(), item.data.begin(), item.data.begin() + take);
  if (buffer_.size() < want) return std::nullopt;
  expected_.reset();
  Bytes message = Bytes::from_vector(std::move(buffer_));
  buffer_ = {};
  return message;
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
      auto message = assembler.push(**item);
      if (!message) continue;
      auto room = weak_room.lock();
      if (room && room->downstream()) room->downstream()->emit_socket(socket, std::move(*message));
      continue;
    }
    auto chunk = co_await stream.read_chunk(kReadChunk);
    if (!chunk) co_return;  // the end, or a read failure
    chain.push(std::move(*chunk));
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
