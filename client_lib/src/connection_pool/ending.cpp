// The end of a connection pool: its rooms finish what they were asked to write, its
// connections close once that has arrived, while the servers answer; then its thread stops.
#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/commands.hpp>
#include <ruvo_common/task.hpp>

namespace ruvo_client_lib::connection_pool {

namespace quic = ruvo_common::quic;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kByeCode = 0;
constexpr std::string_view kBye = "bye";

bool any_open(const std::vector<quic::Connection>& connections) {
  return std::ranges::any_of(connections,
                             [](const quic::Connection& c) { return !c.close_reason(); });
}

// A room's task that has not ended: it writes what was queued before the end's Close, lets its
// sockets write what they were given, and leaves.
bool any_room_open(const std::vector<std::weak_ptr<room::CommandQueue>>& rooms) {
  return std::ranges::any_of(rooms, [](const auto& weak) {
    auto commands = weak.lock();
    return commands && !commands->receiver_closed();
  });
}

// Pool thread. The rooms were asked to end: each writes what was queued before, lets its
// sockets finish and ends its session, leaving its connection open. Then each connection
// closes once what was written on it is acknowledged. Waits while the servers answer; what is
// still open then closes at once, and `stop` stops the thread.
asio::awaitable<void> end_pool(std::vector<quic::Connection> connections,
                               std::vector<std::weak_ptr<room::CommandQueue>> rooms,
                               std::function<void()> stop) {
  struct StopAfter {
    std::function<void()>& stop;
    ~StopAfter() { stop(); }
  } stop_after{stop};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  AnswerWatch watch(connections);
  bool closing = false;
  for (;;) {
    const bool rooms_open = any_room_open(rooms);
    if (!rooms_open && !closing) {
      for (auto& c : connections) {
        c.close_when_acknowledged(
            kByeCode, kBye, std::chrono::duration_cast<std::chrono::milliseconds>(watch.quiet()));
      }
      closing = true;
    }
    if (!rooms_open && !any_open(connections)) break;
    if (!watch.answering()) break;
    timer.expires_after(kLookInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  for (auto& c : connections) c.close(kByeCode, kBye);  // the first close wins
}

}  // namespace

struct ConnectionPool::Released {
  std::mutex mutex;
  std::vector<std::shared_ptr<Finished>> threads;
};

ConnectionPool::Released& ConnectionPool::released() {
  static auto* r = new Released;  // never destroyed: it may be used during the process's exit
  return *r;
}

std::vector<quic::Connection> ConnectionPool::take_table() {
  std::vector<quic::Connection> connections;
  std::lock_guard lock(table_mutex_);
  if (!table_) return connections;
  for (auto& [id, entry] : *table_) {
    if (auto* c = std::get_if<Connection::Connected>(&entry.value)) {
      connections.push_back(std::move(c->connection));
    } else if (auto* o = std::get_if<Connection::Connecting>(&entry.value)) {
      if (o->abort) o->abort();
    }
  }
  table_.reset();
  return connections;
}

bool ConnectionPool::begin_end() {
  ending_->store(true, std::memory_order_release);
  auto connections = take_table();
  std::vector<std::weak_ptr<room::CommandQueue>> rooms;
  {
    std::lock_guard lock(table_mutex_);
    rooms.swap(rooms_);
  }
  if (!thread_) {
    // No thread of its own to end on: the connections close at once.
    for (auto& c : connections) c.close(kByeCode, kBye);
    return true;
  }
  std::function<void()> stop;
  {
    std::lock_guard lock(thread_->stop_mutex);
    stop = std::exchange(thread_->stop, nullptr);
  }
  if (!stop) return false;
  for (const auto& weak : rooms) {
    if (auto commands = weak.lock()) {
      commands->push(room::RoomMessage{room::RoomMessage::Close{.by_pool = true}});
    }
  }
  // Made on the pool's thread, where the connections and the stop then end; when the thread
  // is gone already, they go here.
  detail::post_if_alive(runtime_, [executor = runtime_->executor,
                                   connections = std::move(connections), rooms = std::move(rooms),
                                   stop = std::move(stop)]() mutable {
    ruvo_common::task::spawn(executor, "connection pool end",
                             end_pool(std::move(connections), std::move(rooms), std::move(stop)));
  });
  return true;
}

void ConnectionPool::shutdown() {
  begin_end();
  if (!thread_) return;
  if (std::this_thread::get_id() == thread_->id) return;  // would wait for itself
  std::unique_lock lock(thread_->finished->mutex);
  thread_->finished->cv.wait(lock, [&] { return thread_->finished->done; });
}

ConnectionPool::~ConnectionPool() {
  if (begin_end() && thread_) keep_released(thread_->finished);
}

void ConnectionPool::keep_released(std::shared_ptr<Finished> finished) {
  Released& r = released();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.threads, [](const std::shared_ptr<Finished>& f) {
    std::lock_guard done_lock(f->mutex);
    return f->done;
  });
  r.threads.push_back(std::move(finished));
}

void ConnectionPool::wait_for_released(Clock::time_point deadline) {
  std::vector<std::shared_ptr<Finished>> threads;
  {
    Released& r = released();
    std::lock_guard lock(r.mutex);
    threads = r.threads;
  }
  for (const auto& f : threads) {
    std::unique_lock lock(f->mutex);
    f->cv.wait_until(lock, deadline, [&] { return f->done; });
  }
}

}  // namespace ruvo_client_lib::connection_pool
