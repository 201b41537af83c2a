/*
 * Keeps one room's state on the client and the calls that act on it. create normalizes the hello's
 * positions, registers the command queue with the pool and spawns a Runner task; close, send_rpc
 * and resend_user_data only push commands for that task. The hello, the session (writer cell and
 * socket map) and the backoff each sit under their own mutex. send_datagram prepares, seals and
 * frames through MediaPath, then hands the bytes to the current session's writer. session_reset
 * swaps the session out and folds its drop counts into the room's.
 */
#include <algorithm>
#include <ruvo_client_lib/ids.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_client_lib/room/runner.hpp>
#include <ruvo_client_lib/socket/reliable.hpp>
#include <ruvo_client_lib/socket/unreliable.hpp>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/random.hpp>
#include <ruvo_common/task.hpp>
#include <ruvo_common/varint.hpp>

namespace ruvo_client_lib::room {

namespace room_api = ruvo_common::api::ruvo::room;
using ruvo_common::Bytes;
using ruvo_common::position::Position;

// Leaves one position per channel, sorted by channel. For example, [ch2 a, ch1 b, ch2 c] first
// becomes [ch2 c, ch1 b], then [ch1 b, ch2 c]. apply_positions relies on this order for its binary
// search.
void normalize_positions(std::vector<Position>& positions) {
  std::vector<Position> out;
  out.reserve(positions.size());
  for (const Position& p : positions) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const Position& q) { return q.channel == p.channel; });
    if (it != out.end()) {
      *it = p;  // the last given survives, in the place of the first
    } else {
      out.push_back(p);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Position& a, const Position& b) { return a.channel < b.channel; });
  positions = std::move(out);
}

// Needs own sorted by channel with no repeats. A carried origin position removes its channel's
// entry, or does nothing if the channel is absent. Any other position replaces the entry or is
// inserted in channel order.
void apply_positions(std::vector<Position>& own, std::span<const Position> carried) {
  for (const Position& p : carried) {
    auto it = std::lower_bound(
        own.begin(), own.end(), p.channel,
        [](const Position& q, ruvo_common::channel::Channel c) { return q.channel < c; });
    const bool found = it != own.end() && it->channel == p.channel;
    if (found) {
      if (p.is_origin()) {
        own.erase(it);
      } else {
        *it = p;
      }
    } else if (!p.is_origin()) {
      own.insert(it, p);
    }
  }
}

Room::Room(const std::shared_ptr<connection_pool::ConnectionPool>& pool,
           std::optional<std::string> gateway, room_api::HelloRoom hello,
           std::optional<Downstream> downstream, std::shared_ptr<CommandQueue> commands,
           std::shared_ptr<RpcFilter> cipher)
    : pool_(pool),
      gateway_(std::move(gateway)),
      commands_(std::move(commands)),
      hello_(std::move(hello)),
      downstream_(std::move(downstream)),
      backoff_(std::chrono::steady_clock::now()),
      id_(ids::next_id()),
      media_(std::move(cipher)) {}

std::shared_ptr<Room> Room::create(const std::shared_ptr<connection_pool::ConnectionPool>& pool,
                                   std::optional<std::string> gateway, room_api::HelloRoom hello,
                                   std::shared_ptr<RpcFilter> filter,
                                   std::optional<Downstream> downstream) {
  auto commands = std::make_shared<CommandQueue>(pool->executor(), pool->runtime());
  normalize_positions(hello.positions);
  auto room = std::shared_ptr<Room>(
      new Room(pool, gateway, std::move(hello), std::move(downstream), commands, filter));
  // The queue is registered with the pool before the task that reads it is spawned.
  pool->add_room(commands);
  // A fault in the room's task ends the room like any ending error: the binding hears
  // "closed" with the fault's text instead of waiting for a join that never comes.
  std::weak_ptr<Room> weak = room;
  // The fault handler holds only a weak reference, so the task does not keep the room alive; a
  // room already gone hears nothing.
  ruvo_common::task::spawn(
      pool->executor(), "room",
      Runner::start(Runner(std::move(gateway), std::move(filter), room, commands)),
      [weak](std::exception_ptr e) {
        auto room = weak.lock();
        if (!room) return;
        room->deliver_status(downstream::RoomStatus::Closed, ruvo_common::task::describe(e));
      });
  return room;
}

// The command queue's sending side closes with the room, which the runner's wait for commands sees
// as Closed.
Room::~Room() { commands_->close_senders(); }

std::optional<ruvo_common::api::PeerId> Room::own_peer_id() const {
  const std::uint32_t id = own_peer_id_.load(std::memory_order_relaxed);
  // A stored 0 means no own peer id is known yet.
  if (id == 0) return std::nullopt;
  return ruvo_common::api::PeerId(id);
}

std::expected<void, MediaError> Room::send_datagram(std::span<const std::uint8_t> datagram) {
  // prepare stamps the own id into a media or audio header that names sender 0, and refuses one
  // that names another peer.
  auto prepared = MediaPath::prepare(datagram, own_peer_id());
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!prepared->positions.empty()) {
    auto hello = this->hello();
    // Positions a datagram carries update the stored hello, whose positions deliver also reads to
    // build the mask of received media.
    apply_positions(hello->positions, prepared->positions.span());
  }
  // Taken once here; it is null while there is no session.
  auto writer = session_writer()->get();
  // Sealed also without a session, so that what the cipher refuses is refused whatever the
  // state of the connection; the bytes are then dropped.
  auto framed =
      media_.seal_and_frame(*prepared, writer ? writer->session_id() : ruvo_common::VarInt());
  if (!framed) return std::unexpected(std::move(framed.error()));
  // Unreliable by nature: a datagram the connection refuses (closing, too large for the path
  // now) is dropped like one lost on the way, as is one sent while there is no session; both
  // count as unsent.
  if (!writer || !writer->send_datagram(std::move(*framed))) media_.dropped().unsent();
  return {};
}

void Room::deliver_status(downstream::RoomStatus status, std::string reason) {
  // Each status delivered, Joining and Joined included, first goes to the cipher as room_left.
  media_.cipher().room_left();
  if (downstream_) downstream_->emit_room_status(shared_from_this(), status, std::move(reason));
}

void Room::deliver_event(downstream::Event event) {
  if (downstream_) {
    downstream_->emit_rpc(shared_from_this(), std::move(event.text), std::move(event.joined));
  }
}

std::optional<std::string> Room::server_address() const {
  std::lock_guard lock(session_mutex_);
  // Only a session whose writer has been set has a server to name.
  if (auto writer = session_.writer->get()) return writer->server().to_string();
  return std::nullopt;
}

// Queued for the runner, which drops every command except Close and ResendUserData while it is not
// joined.
void Room::resend_user_data() { commands_->push(RoomMessage{RoomMessage::ResendUserData{}}); }
void Room::close() { commands_->push(RoomMessage{RoomMessage::Close{}}); }
void Room::send_rpc(std::string text) {
  commands_->push(RoomMessage{RoomMessage::Rpc{std::move(text)}});
}
// The receiving side closes when the runner's task ends, however it ends.
bool Room::is_closed() const { return commands_->receiver_closed(); }

std::shared_ptr<WriterCell> Room::session_writer() const {
  std::lock_guard lock(session_mutex_);
  return session_.writer;
}

void Room::session_reset() {
  // Built before the lock is taken, so that only the swap happens under it.
  Session fresh;
  {
    std::lock_guard lock(session_mutex_);
    // Under the lock that dropped_datagrams() reads them under: counted once, not twice.
    if (auto writer = session_.writer->get()) {
      // The old session's datagrams reach no one now: those still waiting are dropped, so
      // that the counts taken here are final (a later send to it is refused and counted).
      writer->stop_datagrams();
      media_.dropped().connection_left(writer->connection_stats());
    }
    std::swap(session_, fresh);
  }
  // The old cell and socket references go here, outside the lock.
}

DroppedDatagrams::Counts Room::dropped_datagrams() const {
  std::lock_guard lock(session_mutex_);
  DroppedDatagrams::Counts counts = media_.dropped().counts();
  // Counts of ended sessions are already in media_.dropped(); only the live session's counts are
  // added here.
  if (auto writer = session_.writer->get()) {
    const auto stats = writer->connection_stats();
    counts.unread += stats.datagrams_unread;
    counts.unsent += stats.datagrams_unsent;
  }
  return counts;
}

bool WriterCell::set(std::shared_ptr<connection_pool::SessionWriter> writer) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    // Filled once only: a second writer is refused and the first is kept.
    if (writer_) return false;
    writer_ = std::move(writer);
    waiters.swap(waiters_);
  }
  // Callbacks run outside the lock, so one may call back into the cell without deadlocking.
  for (auto& filled : waiters) filled();
  return true;
}

// Runs filled at once, on the caller's thread, if a writer is already set; otherwise set runs it
// later.
void WriterCell::on_filled(std::function<void()> filled) {
  {
    std::lock_guard lock(mutex_);
    if (!writer_) {
      waiters_.push_back(std::move(filled));
      return;
    }
  }
  filled();
}

void WriterCell::add_socket_writer(const std::shared_ptr<socket::detail::WriterQueue>& queue) {
  std::lock_guard lock(mutex_);
  // Expired queues are pruned on each add, so the list grows only with live ones.
  std::erase_if(socket_writers_, [](const auto& w) { return w.expired(); });
  socket_writers_.push_back(queue);
}

std::vector<std::shared_ptr<socket::detail::WriterQueue>> WriterCell::socket_writers() const {
  std::vector<std::shared_ptr<socket::detail::WriterQueue>> out;
  std::lock_guard lock(mutex_);
  for (const auto& weak : socket_writers_) {
    if (auto q = weak.lock()) out.push_back(std::move(q));
  }
  return out;
}

std::shared_ptr<socket::Socket> Room::create_reliable_socket(ruvo_common::api::PeerId remote,
                                                             std::uint32_t port,
                                                             std::int32_t priority,
                                                             std::int32_t label) {
  auto address = ruvo_common::api::SocketAddress::pack(remote, port, false);
  // Packing can fail, for example on a port out of range; the caller then gets null.
  if (!address) return nullptr;
  std::shared_ptr<socket::Socket> made = socket::ReliableSocket::create(
      shared_from_this(), room_api::HelloSocket{*address, priority, label});
  if (!made) return nullptr;
  insert_outgoing_socket(SocketType::Reliable, *address, made);
  return made;
}

std::shared_ptr<socket::Socket> Room::create_unreliable_socket(ruvo_common::api::PeerId remote,
                                                               std::uint32_t port,
                                                               std::int32_t priority,
                                                               std::int32_t label) {
  auto address = ruvo_common::api::SocketAddress::pack(remote, port, false);
  if (!address) return nullptr;
  std::shared_ptr<socket::Socket> made = socket::UnreliableSocket::create(
      shared_from_this(), room_api::HelloSocket{*address, priority, label});
  insert_outgoing_socket(SocketType::Unreliable, *address, made);
  return made;
}

void Room::insert_outgoing_socket(SocketType type, ruvo_common::api::SocketAddress address,
                                  std::shared_ptr<socket::Socket> socket) {
  // A reply address is keyed by the same address with the reply flag cleared. Any other address is
  // keyed by peer 0, its port and the reply flag set, which drops the remote peer from the key.
  const auto key_address = address.is_reply()
                               ? address.set_is_reply(false)
                               : *ruvo_common::api::SocketAddress::pack(ruvo_common::api::PeerId(0),
                                                                        address.port(), true);
  std::lock_guard lock(session_mutex_);
  // A socket already under this key is replaced.
  session_.sockets[SocketKey{type, key_address}] = std::move(socket);
}

std::chrono::steady_clock::duration Room::next_backoff_delay() {
  const auto now = std::chrono::steady_clock::now();
  // The random draw is made before the lock is taken, keeping the critical section short.
  const float random = ruvo_common::random::random_f32();
  std::lock_guard lock(backoff_mutex_);
  return backoff_.get_delay(now, random);
}

room_api::HelloRoom Room::stored_hello() const {
  std::lock_guard lock(hello_mutex_);
  // Returns a copy, so the caller holds no lock afterwards.
  return hello_;
}

std::optional<std::string> Room::room_id() const {
  std::lock_guard lock(hello_mutex_);
  return hello_.room_id;
}

std::shared_ptr<socket::Socket> Room::find_socket(const SocketKey& key) {
  std::lock_guard lock(session_mutex_);
  auto it = session_.sockets.find(key);
  return it == session_.sockets.end() ? nullptr : it->second;
}

std::shared_ptr<socket::Socket> Room::register_inbound(const SocketKey& key,
                                                       std::shared_ptr<socket::Socket> made) {
  std::lock_guard lock(session_mutex_);
  // If the key is already taken, the socket registered first is returned and made is discarded.
  // Racing registrations therefore agree on one socket.
  auto [it, inserted] = session_.sockets.try_emplace(key, std::move(made));
  return it->second;
}

}  // namespace ruvo_client_lib::room
