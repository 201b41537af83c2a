#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_common/api/ruvo/room/stream_hellos.hpp>
#include <ruvo_common/h3/bi_streams.hpp>
#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/request.hpp>
#include <ruvo_common/session/opening.hpp>
#include <ruvo_common/task.hpp>
#include <ruvo_common/wakeup.hpp>
#include <thread>

namespace ruvo_client_lib::connection_pool {

namespace quic = ruvo_common::quic;
using namespace asio::experimental::awaitable_operators;
namespace room_api = ruvo_common::api::ruvo::room;
using ruvo_common::Bytes;

ConnectionPool::ConnectionPool(std::shared_ptr<detail::Runtime> runtime)
    : id_(ids::next_id()), runtime_(std::move(runtime)), table_(std::in_place) {}

std::shared_ptr<ConnectionPool> ConnectionPool::create(asio::any_io_executor executor) {
  return std::shared_ptr<ConnectionPool>(
      new ConnectionPool(std::make_shared<detail::Runtime>(std::move(executor))));
}

std::expected<std::shared_ptr<ConnectionPool>, ruvo_common::IoError> ConnectionPool::create() {
  auto context = std::make_shared<detail::PoolContext>();
  auto runtime = std::make_shared<detail::Runtime>(context->get_executor());
  auto finished = std::make_shared<Finished>();
  std::thread::id thread_id;
  try {
    std::thread thread([context, runtime, finished]() mutable {
      ::pthread_setname_np(::pthread_self(), std::string(kThreadName).c_str());
      {
        auto work = asio::make_work_guard(*context);
        context->run();
      }
      // Every task still on the runtime is dropped here, on its own thread.
      runtime->close(*context);
      runtime.reset();
      context.reset();
      {
        std::lock_guard lock(finished->mutex);
        finished->done = true;
      }
      finished->cv.notify_all();
    });
    thread_id = thread.get_id();
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(ruvo_common::io_error(ruvo_common::IoErrorKind::Other, e.what()));
  }
  auto pool = std::shared_ptr<ConnectionPool>(new ConnectionPool(runtime));
  pool->thread_ = std::make_unique<RuntimeThread>();
  pool->thread_->finished = finished;
  pool->thread_->id = thread_id;
  // The stop keeps the context alive as long as the pool holds it, so that what other threads
  // post straight to it after the thread has ended (a connection's close) lands in a context
  // that still exists; what goes through the runtime is dropped then.
  // The stop is queued behind the work already posted (the CONNECTION_CLOSE of every
  // connection the end closes), so that it still goes out.
  pool->thread_->stop = [context, weak_runtime = std::weak_ptr<detail::Runtime>(runtime)] {
    detail::post_if_alive(weak_runtime, [weak = std::weak_ptr<detail::PoolContext>(context)] {
      if (auto c = weak.lock()) c->stop();
    });
  };
  return pool;
}

bool ConnectionPool::is_closed() const {
  std::lock_guard lock(table_mutex_);
  return !table_.has_value();
}

std::optional<ConnectionPool::TableCounts> ConnectionPool::table_counts() const {
  std::lock_guard lock(table_mutex_);
  if (!table_) return std::nullopt;
  TableCounts counts;
  for (auto& [id, entry] : *table_) {
    if (std::holds_alternative<Connection::Connected>(entry.value)) {
      ++counts.connected;
    } else {
      ++counts.connecting;
    }
  }
  return counts;
}

void ConnectionPool::add_room(const std::shared_ptr<room::CommandQueue>& commands) {
  std::lock_guard lock(table_mutex_);
  std::erase_if(rooms_, [](const auto& r) { return r.expired(); });
  rooms_.push_back(commands);
}

bool ConnectionPool::insert_connecting(ids::ConnectionId id, std::function<void()> abort) {
  std::lock_guard lock(table_mutex_);
  if (!table_) return false;
  (*table_)[id] = Connection{Connection::Connecting{std::move(abort)}};
  return true;
}

bool ConnectionPool::set_connected(ids::ConnectionId id, const quic::Connection& connection) {
  std::lock_guard lock(table_mutex_);
  if (!table_) return false;
  (*table_)[id] = Connection{Connection::Connected{connection}};
  return true;
}

void ConnectionPool::remove(ids::ConnectionId id) {
  std::lock_guard lock(table_mutex_);
  if (table_) table_->erase(id);
}

namespace {

// The session opener of one attempt: a task of its own, so that an attempt abandoned by its
// caller does not cut an opening off halfway. Its result is dropped (and its connection
// closed) when nobody waits for it any more.
struct Opener {
  explicit Opener(const asio::any_io_executor& ex)
      : done(ex), abort(ex, std::chrono::steady_clock::time_point::max()) {}
  ruvo_common::Wakeup done;
  asio::steady_timer abort;  // cancelled (on the pool thread) to abort the opening
  bool finished = false;
  bool abandoned = false;
  bool abort_requested = false;
  std::optional<
      std::expected<ruvo_common::session::WebTransportSession, quic::connect::ConnectError>>
      result;
};

void close_abandoned(quic::Connection& connection) {
  connection.close(ruvo_common::h3::number(ruvo_common::h3::H3ErrorCode::H3_NO_ERROR),
                   ruvo_common::h3::request::kSessionClosed);
}

asio::awaitable<void> run_opener(std::shared_ptr<Opener> opener, ruvo_common::uri::Uri server,
                                 std::optional<quic::connect::ConnectOptions> options) {
  struct Finish {
    Opener& o;
    ~Finish() {
      o.finished = true;
      o.done.notify();
    }
  } finish{*opener};
  if (opener->abort_requested) co_return;
  std::string version(kClientVersion);
  std::string uid = ruvo_common::session::get_unique_id();
  auto opening = ruvo_common::session::connect(server, options, std::move(version), std::move(uid));
  std::error_code aborted;
  auto raced = co_await (std::move(opening) || opener->abort.async_wait(asio::redirect_error(
                                                   asio::use_awaitable, aborted)));
  if (raced.index() == 1) co_return;  // aborted by shutdown: no result
  auto& result = std::get<0>(raced);
  if (opener->abandoned) {
    if (result) close_abandoned(result->connection);
    co_return;
  }
  opener->result = std::move(result);
}

// Closes the connection of an attempt that did not get as far as a session.
class CloseUnlessKept {
 public:
  explicit CloseUnlessKept(quic::Connection c) : connection_(std::move(c)) {}
  CloseUnlessKept(const CloseUnlessKept&) = delete;
  CloseUnlessKept& operator=(const CloseUnlessKept&) = delete;
  ~CloseUnlessKept() {
    if (connection_) close_abandoned(connection_);
  }
  void keep() { connection_ = quic::Connection(); }

 private:
  quic::Connection connection_;
};

}  // namespace

asio::awaitable<std::expected<OpenSession, ConnectionPoolError>> ConnectionPool::open_session(
    ConnectionKey key, room_api::HelloRoom hello,
    std::optional<quic::connect::ConnectOptions> options) {
  // Taken now, while the caller still holds the pool: the body runs later, when the
  // awaitable is first awaited, and by then the pool's owner may have released it.
  return open_session_on(weak_from_this(), std::move(key), std::move(hello), std::move(options));
}

asio::awaitable<std::expected<OpenSession, ConnectionPoolError>> ConnectionPool::open_session_on(
    std::weak_ptr<ConnectionPool> weak_pool, ConnectionKey key, room_api::HelloRoom hello,
    std::optional<quic::connect::ConnectOptions> options) {
  // Only a weak reference across the waits: the pool's owner may release it meanwhile, which
  // stops the pool's thread and drops this task with the rest.
  if (weak_pool.expired()) co_return std::unexpected(ConnectionPoolError::closed());
  const ids::ConnectionId id = ids::next_id();
  auto ex = co_await asio::this_coro::executor;
  auto opener = std::make_shared<Opener>(ex);
  // The caller may give up at any wait below; the opener then finishes on its own.
  struct Abandon {
    std::shared_ptr<Opener> o;
    ~Abandon() {
      o->abandoned = true;
      if (o->result && *o->result) close_abandoned((*o->result)->connection);
      o->result.reset();
    }
  } abandon{opener};

  ruvo_common::task::spawn(ex, "session opener", run_opener(opener, key.server, options));
  auto abort = [ex, weak = std::weak_ptr<Opener>(opener)] {
    asio::post(ex, [weak] {
      if (auto o = weak.lock()) {
        o->abort_requested = true;
        o->abort.cancel();
      }
    });
  };
  {
    auto pool = weak_pool.lock();
    if (!pool || !pool->insert_connecting(id, abort)) {
      abort();
      co_return std::unexpected(ConnectionPoolError::closed());
    }
  }
  // From here on a failure removes the attempt's entry; an attempt abandoned by its caller
  // (unwinding by cancellation) leaves it, so that shutdown still aborts the opener.
  struct RemoveOnFailure {
    std::weak_ptr<ConnectionPool> pool;
    ids::ConnectionId id;
    int exceptions = std::uncaught_exceptions();
    bool keep = false;
    ~RemoveOnFailure() {
      if (keep || std::uncaught_exceptions() != exceptions) return;
      if (auto p = pool.lock()) p->remove(id);
    }
  } remove_on_failure{weak_pool, id};
  while (!opener->finished) co_await opener->done.wait();
  if (!opener->result) co_return std::unexpected(ConnectionPoolError::closed());
  if (!*opener->result)
    co_return std::unexpected(ConnectionPoolError::connect(opener->result->error()));
  ruvo_common::session::WebTransportSession session = std::move(**opener->result);
  opener->result.reset();
  CloseUnlessKept close_guard(session.connection);

  auto stream = co_await ruvo_common::h3::bi_streams::open_webtransport_bidi_stream(
      session.connection, session.session_id);
  if (!stream) co_return std::unexpected(ConnectionPoolError::open_bidi(stream.error()));

  // The hello as one MessagePack value.
  std::vector<std::uint8_t> buffer;
  auto encoded =
      ruvo_common::room_stream::MsgPackEncoder{}.encode(room_api::BidiHello{hello}, buffer);
  if (!encoded) {
    co_return std::unexpected(
        ConnectionPoolError::invalid_server_hello(encoded.error().text(), encoded.error().cause()));
  }
  Bytes hello_bytes = Bytes::from_vector(std::move(buffer));
  auto sent = co_await stream->send.write_all(std::move(hello_bytes));
  if (!sent) {
    co_return std::unexpected(
        ConnectionPoolError::invalid_server_hello(sent.error().text(), sent.error().cause()));
  }

  // The server's answer: one value; bytes after it stay for the session's reader.
  ruvo_common::room_stream::FramedValueReader reader;
  Bytes answer;
  for (;;) {
    auto item = reader.next();
    if (!item) {
      co_return std::unexpected(ConnectionPoolError::invalid_server_hello(item.error().text()));
    }
    if (*item) {
      answer = std::move(**item);
      break;
    }
    auto chunk = co_await stream->recv.read_chunk();
    if (!chunk) {
      co_return std::unexpected(
          ConnectionPoolError::invalid_server_hello(chunk.error().text(), chunk.error().cause()));
    }
    if (!*chunk) {
      auto last = reader.finish();
      if (last && *last) {
        answer = std::move(**last);
        break;
      }
      if (!last) {
        co_return std::unexpected(ConnectionPoolError::invalid_server_hello(last.error().text()));
      }
      co_return std::unexpected(
          ConnectionPoolError::invalid_server_hello("unexpected end of file"));
    }
    reader.push(std::move(**chunk));
  }
  auto response = room_api::BidiHelloResponse::decode(answer);
  if (!response) {
    co_return std::unexpected(ConnectionPoolError::invalid_server_hello(response.error().text(),
                                                                        response.error().cause()));
  }
  if (auto* rejected = std::get_if<room_api::BidiHelloResponse::Rejected>(&response->answer)) {
    co_return std::unexpected(ConnectionPoolError::rejected(rejected->message));
  }

  auto writer = std::make_shared<SessionWriter>(id, key.server, session.connection,
                                                session.session_id, std::move(stream->send), ex);
  std::shared_ptr<const std::atomic<bool>> ending;
  {
    auto pool = weak_pool.lock();
    if (!pool || !pool->set_connected(id, session.connection))
      co_return std::unexpected(ConnectionPoolError::closed());
    ending = pool->ending_;
  }
  remove_on_failure.keep = true;
  close_guard.keep();
  // The entry goes with its connection, which closes once its session is over: a pool that
  // joins again and again keeps no entry per past session.
  ruvo_common::task::spawn(
      ex, "pool entry watcher",
      [weak_pool, id, connection = session.connection]() mutable -> asio::awaitable<void> {
        co_await connection.closed();
        if (auto pool = weak_pool.lock()) pool->remove(id);
      });
  SessionReader session_reader(ex, session.connection, session.session_id, std::move(stream->recv),
                               std::move(reader), std::move(ending));
  co_return OpenSession{std::move(session_reader), std::move(writer)};
}

}  // namespace ruvo_client_lib::connection_pool
