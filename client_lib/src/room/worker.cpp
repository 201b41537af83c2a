/*
 * Runs one room's session: each turn takes a single item from either the room's command queue or
 * the session reader, trying first the source that detail::fair_start picks, and yields to other
 * pool tasks every kBudget turns. Outgoing JSON calls are parsed, filtered and sent through the
 * session writer. Incoming msgpack frames are decoded, filtered and delivered to the room,
 * datagrams go to media or to unreliable sockets, and new uni streams are bound to reliable
 * sockets that get a reader task. The first error ends the loop; on a requested, abandoned or pool
 * close, run then lets the reliable socket writers drain.
 */
#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <ruvo_client_lib/detail/fair_start.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_client_lib/room/worker.hpp>
#include <ruvo_client_lib/socket/reader.hpp>
#include <ruvo_client_lib/socket/reliable.hpp>
#include <ruvo_client_lib/socket/unreliable.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/msgpack/value.hpp>

#include "socket/writer_queue.hpp"

namespace ruvo_client_lib::room {

namespace room_api = ruvo_common::api::ruvo::room;
namespace datagram = ruvo_common::datagram;
using ruvo_common::Bytes;
using ruvo_common::position::Position;

namespace {
constexpr std::string_view kLogTarget = "ruvo_client_lib::room::worker";
// Items handled back to back before the worker lets the other tasks of the pool run.
constexpr int kBudget = 64;
// Squared distance 1.5 in fixed point with 4 fraction bits.
constexpr std::int32_t kNearBits = 24;
}  // namespace

// own must be sorted by channel for the binary search. Each carried position whose channel's own
// position (or that channel's origin, if own has none) lies within kNearBits sets bit channel %
// 64, so channels 6 and 70 share bit 6.
std::uint64_t media_mask(std::span<const Position> own, std::span<const Position> carried) {
  std::uint64_t mask = 0;
  for (const Position& p : carried) {
    auto it = std::lower_bound(
        own.begin(), own.end(), p.channel,
        [](const Position& q, ruvo_common::channel::Channel c) { return q.channel < c; });
    const Position mine =
        (it != own.end() && it->channel == p.channel) ? *it : Position::origin(p.channel);
    if (mine.squared_distance_to(p).bits <= kNearBits)
      mask |= std::uint64_t{1} << (p.channel.value() % 64);
  }
  // Nothing near: every carried channel is marked, so the mask is zero only when carried is empty.
  if (mask == 0) {
    for (const Position& p : carried) mask |= std::uint64_t{1} << (p.channel.value() % 64);
  }
  return mask;
}

// Tracks quoted text and its backslash escapes so that digits inside strings stay untouched; for
// example, id: 255 becomes id: FF, while 3.5, v2 and 12ms keep their decimal digits.
std::string call_log_text(const room_api::Call& call) {
  // Decimal numbers outside quoted text become upper-case hexadecimal.
  const std::string text = call.debug_string();
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (quoted) {
      out += c;
      // The escaped character is copied with its backslash, so an escaped quote does not end the
      // quoted text.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') quoted = false;
      ++i;
      continue;
    }
    if (c == '"') {
      quoted = true;
      out += c;
      ++i;
      continue;
    }
    // A digit run counts only when it follows no letter, digit, underscore or dot, which leaves
    // the fraction digits of 3.5 and the 2 of v2 alone.
    const bool starts_word = i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) ||
                                         text[i - 1] == '_' || text[i - 1] == '.');
    if (std::isdigit(static_cast<unsigned char>(c)) && starts_word) {
      std::size_t j = i;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      // A run followed by a letter, dot or underscore is part of a larger token and is copied
      // unchanged.
      const bool plain = j == text.size() || !(std::isalpha(static_cast<unsigned char>(text[j])) ||
                                               text[j] == '.' || text[j] == '_');
      // Twenty digits can still overflow 64 bits; strtoull then sets errno, and the run falls
      // through to be copied in decimal.
      if (plain && j - i <= 20) {
        errno = 0;
        const unsigned long long v = std::strtoull(text.substr(i, j - i).c_str(), nullptr, 10);
        if (errno == 0) {
          out += fmt::format("{:X}", v);
          i = j;
          continue;
        }
      }
      out.append(text, i, j - i);
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// cell_ is the room's writer cell if the room is alive at construction, null otherwise, in which
// case let_sockets_finish does nothing.
Worker::Worker(connection_pool::SessionReader reader,
               std::shared_ptr<connection_pool::SessionWriter> writer, std::weak_ptr<Room> room,
               RpcFilter& filter, CommandQueue& commands)
    : reader_(std::move(reader)),
      writer_(std::move(writer)),
      room_(room),
      cell_(room.lock() ? room.lock()->session_writer() : nullptr),
      filter_(filter),
      room_filter_(filter, std::move(room)),
      commands_(commands) {}

// Only a requested, abandoned or pool close waits for the socket writers; a decode, encode or
// connection failure returns at once.
asio::awaitable<RoomError> Worker::run(bool resend_user_data_first) {
  RoomError error = co_await serve(resend_user_data_first);
  if (error.kind() == RoomErrorKind::Requested || error.kind() == RoomErrorKind::Abandoned ||
      error.kind() == RoomErrorKind::Pool) {
    co_await let_sockets_finish();
  }
  co_return error;
}

// Closes the senders of every socket writer queue registered on the cell, then polls every
// kLookInterval until each writer has ended or the worker's connection stops answering.
asio::awaitable<void> Worker::let_sockets_finish() {
  if (!cell_) co_return;
  const auto queues = cell_->socket_writers();
  if (queues.empty()) co_return;
  for (const auto& q : queues) q->close_senders();
  connection_pool::AnswerWatch watch({writer_->connection()});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (std::ranges::any_of(queues, [](const auto& q) { return !q->writer_ended(); }) &&
         watch.answering()) {
    timer.expires_after(connection_pool::kLookInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<RoomError> Worker::serve(bool resend_user_data_first) {
  // One wakeup for both sources: the idle wait is then a single timer wait, not a pair of
  // tasks spawned for every wait.
  const std::shared_ptr<ruvo_common::Wakeup> wakeup = commands_.wakeup();
  // Reader events and commands ring the same wakeup, so one wait covers both sources.
  reader_.also_notify(wakeup);
  // Holds the room weakly: dropped items are counted only while the room lives, and the reader
  // does not keep it alive.
  reader_.count_dropped([room = room_](std::uint64_t n) {
    if (auto r = room.lock()) r->media().dropped().unread(n);
  });
  if (resend_user_data_first) {
    if (auto error = co_await resend_user_data()) co_return std::move(*error);
  }
  int budget = kBudget;
  for (;;) {
    // Fires on every 64th turn, idle ones included; the post resumes only after the handlers
    // already queued on the executor.
    if (--budget <= 0) {
      budget = kBudget;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    // The second source is tried only when the first had nothing, so at most one item is handled
    // per turn.
    const bool commands_first = detail::fair_start(2) == 0;
    bool handled = false;
    for (int k = 0; k < 2 && !handled; ++k) {
      const bool commands_turn = (k == 0) == commands_first;
      if (commands_turn) {
        auto item = commands_.try_recv();
        // A closed command queue ends the worker as abandoned.
        if (std::holds_alternative<CommandQueue::Closed>(item)) co_return RoomError::abandoned();
        if (auto* message = std::get_if<RoomMessage>(&item)) {
          if (auto error = co_await handle(std::move(*message))) co_return std::move(*error);
          handled = true;
        }
      } else {
        auto item = reader_.try_next();
        if (std::holds_alternative<connection_pool::SessionReader::Ended>(item)) {
          // An ended reader reports its room stream's decode failure if there was one, otherwise a
          // lost connection.
          if (const auto& failure = reader_.room_stream_failure()) {
            co_return RoomError::decode(*failure);
          }
          co_return RoomError::connection_lost();
        }
        if (auto* event = std::get_if<connection_pool::WebTransportEvent>(&item)) {
          std::optional<RoomError> error;
          if (auto* rpc = std::get_if<connection_pool::WebTransportEvent::Rpc>(&event->value)) {
            error = recv_rpc(rpc->frame);
          } else if (auto* d =
                         std::get_if<connection_pool::WebTransportEvent::Datagram>(&event->value)) {
            error = recv_datagram(std::move(d->bytes));
          } else if (auto* big = std::get_if<connection_pool::WebTransportEvent::OversizedRpc>(
                         &event->value)) {
            error = recv_oversized_rpc(big->head);
          } else {
            error = on_new_uni_stream(std::move(
                std::get<connection_pool::WebTransportEvent::UniStream>(event->value).stream));
          }
          if (error) co_return std::move(*error);
          handled = true;
        }
      }
    }
    // Neither source had an item: sleep until either rings the shared wakeup.
    if (!handled) co_await wakeup->wait();
  }
}

// Close ends the worker, Rpc sends a call, and any other message resends the user data.
asio::awaitable<std::optional<RoomError>> Worker::handle(RoomMessage message) {
  if (auto* close = std::get_if<RoomMessage::Close>(&message.value)) co_return close_error(*close);
  if (auto* rpc = std::get_if<RoomMessage::Rpc>(&message.value)) {
    co_return co_await send_rpc(std::move(rpc->text));
  }
  co_return co_await resend_user_data();
}

// Bad JSON or an encoding failure ends the worker; a call the filter refuses is only logged and
// the worker goes on.
asio::awaitable<std::optional<RoomError>> Worker::send_rpc(std::string text) {
  auto call = room_api::Call::from_json(text);
  if (!call) co_return RoomError::json(call.error());
  auto filtered = room_filter_.filter_outgoing(std::move(*call));
  if (!filtered) {
    ruvo_common::log::warn(kLogTarget, "dropped call because {}", filtered.error().text());
    co_return std::nullopt;
  }
  // The log text is built only when debug logging is on, since call_log_text rescans the whole
  // call.
  if (ruvo_common::log::enabled(ruvo_common::log::Level::Debug)) {
    ruvo_common::log::debug(kLogTarget, "sending rpc {}", call_log_text(*filtered));
  }
  auto sent = co_await writer_->send_rpc(std::move(*filtered));
  if (!sent) co_return RoomError::encode(sent.error());
  co_return std::nullopt;
}

// Sends the room's hello user data, after filtering, as a ChangeSelf call whose other two fields
// are empty.
asio::awaitable<std::optional<RoomError>> Worker::resend_user_data() {
  auto room = room_.lock();
  if (!room) co_return RoomError::abandoned();
  std::expected<room_api::UserData, RoomError> filtered = room_api::UserData();
  {
    auto hello = room->hello();
    filtered = filter_user_data(filter_, hello->user_data);
  }
  // The room is released before the send is awaited, so the worker does not keep it alive during
  // the write.
  room.reset();
  if (!filtered) co_return std::move(filtered.error());
  room_api::Call call{
      room_api::Call::ChangeSelf{room_api::PeerChange{std::move(*filtered), {}, {}}}};
  auto sent = co_await writer_->send_rpc(std::move(call));
  if (!sent) co_return RoomError::encode(sent.error());
  co_return std::nullopt;
}

// A frame that fails to decode ends the worker; an event the filter drops, or one arriving after
// the room is gone, is ignored.
std::optional<RoomError> Worker::recv_rpc(const Bytes& frame) {
  auto value = ruvo_common::msgpack::decode_value(frame, 1024);
  if (!value) return RoomError::decode(value.error());
  auto event = room_filter_.filter_incoming(std::move(*value));
  if (!event) return std::nullopt;
  auto room = room_.lock();
  if (!room) return std::nullopt;
  room->deliver_event(std::move(*event));
  return std::nullopt;
}

// Counts the skipped event on the room, then handles the peer event rebuilt from the head without
// its user data as an ordinary frame.
std::optional<RoomError> Worker::recv_oversized_rpc(const Bytes& head) {
  auto room = room_.lock();
  if (!room) return std::nullopt;
  room->oversized_events_.passed_over();
  room.reset();
  if (auto event = peer_event_without_user_data(head)) return recv_rpc(*event);
  return std::nullopt;
}

std::optional<RoomError> Worker::recv_datagram(Bytes bytes) {
  auto room = room_.lock();
  if (!room) return std::nullopt;
  return receive_datagram(room, std::move(bytes));
}

// Both kinds make run wait for the socket writers before returning.
RoomError close_error(const RoomMessage::Close& close) {
  return close.by_pool ? RoomError::pool(connection_pool::ConnectionPoolError::closed())
                       : RoomError::requested();
}

// A datagram the media path cannot open is dropped without ending the worker.
std::optional<RoomError> receive_datagram(const std::shared_ptr<Room>& room, Bytes bytes) {
  auto received = room->media().open(std::move(bytes));
  if (!received) return std::nullopt;
  if (received->parsed.kind == datagram::Kind::Socket) {
    receive_socket_datagram(room, received->parsed.socket, std::move(received->parsed.payload));
  } else {
    MediaPath::deliver(room, std::move(*received));
  }
  return std::nullopt;
}

namespace {

// The key under which the traffic of `address` finds its socket: a reply goes to the socket
// this side opened on that port (registered with peer 0), anything else to the socket of the
// peer's address itself.
ruvo_common::api::SocketAddress lookup_address(ruvo_common::api::SocketAddress address) {
  return address.is_reply() ? *ruvo_common::api::SocketAddress::pack(ruvo_common::api::PeerId(0),
                                                                     address.port(), true)
                            : address;
}

}  // namespace

// Traffic from peer id 0 is ignored. An unknown sender that is not replying gets a new unreliable
// socket whose address has the reply flag set, so this side's sends to it go out as replies.
void receive_socket_datagram(const std::shared_ptr<Room>& room,
                             const datagram::SocketHeader& header, Bytes payload) {
  const auto address = header.address;
  if (address.remote_peer_id().value == 0) return;
  const SocketKey key{SocketType::Unreliable, lookup_address(address)};
  auto found = room->find_socket(key);
  if (!found) {
    if (address.is_reply()) return;  // a reply for a socket that is gone
    std::shared_ptr<socket::Socket> made = socket::UnreliableSocket::create(
        room, room_api::HelloSocket{address.set_is_reply(true), header.priority, header.label});
    // The socket that register_inbound returns is the one used.
    found = room->register_inbound(key, std::move(made));
  }
  // Without a downstream the payload is dropped.
  if (room->downstream()) room->downstream()->emit_socket(std::move(found), std::move(payload));
}

// Unlike the datagram path, a gone room ends the worker as abandoned. A missing pool, or a socket
// that cannot be made, drops the stream.
std::optional<RoomError> Worker::on_new_uni_stream(ruvo_common::session::IncomingUniStream stream) {
  auto room = room_.lock();
  if (!room) return RoomError::abandoned();
  const room_api::HelloSocket hello = stream.hello.socket;
  const auto address = hello.address;
  if (address.remote_peer_id().value == 0) return std::nullopt;  // released here
  auto pool = room->pool().lock();
  if (!pool) return std::nullopt;
  const SocketKey key{SocketType::Reliable, lookup_address(address)};
  auto found = room->find_socket(key);
  if (!found) {
    if (address.is_reply()) return std::nullopt;
    std::shared_ptr<socket::Socket> made = socket::ReliableSocket::create(
        room, room_api::HelloSocket{address.set_is_reply(true), hello.priority, hello.label});
    if (!made) return std::nullopt;
    found = room->register_inbound(key, std::move(made));
  }
  // The reader runs on the pool's executor and holds the room only weakly.
  socket::start_reader(pool->executor(), std::move(stream.stream), std::move(found), room_);
  return std::nullopt;
}

}  // namespace ruvo_client_lib::room
