#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <ruvo_client_lib/connect.hpp>
#include <ruvo_client_lib/detail/fair_start.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_client_lib/room/runner.hpp>
#include <ruvo_client_lib/room/worker.hpp>
#include <ruvo_common/log.hpp>
#include <system_error>

namespace ruvo_client_lib::room {

using downstream::RoomStatus;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLogTarget = "ruvo_client_lib::room";

using AttemptResult = std::expected<connection_pool::OpenSession, connect::ConnectFailure>;

asio::awaitable<AttemptResult> delayed_attempt(connect::ConnectManager& manager,
                                               std::chrono::steady_clock::duration delay) {
  if (delay > std::chrono::steady_clock::duration::zero()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return co_await manager.run();
}

}  // namespace

Runner::Runner(std::optional<std::string> gateway, std::shared_ptr<RpcFilter> filter,
               std::weak_ptr<Room> room, std::shared_ptr<CommandQueue> commands)
    : gateway_(std::move(gateway)),
      filter_(std::move(filter)),
      room_(room),
      commands_(commands),
      drop_notice_(std::move(room), std::move(commands)) {}

Runner::DropNotice::~DropNotice() {
  if (!armed_) return;
  // Runs where the runtime drops its tasks (the pool's thread, as it stops). The room is
  // closed for commands before its status says so, as when the task ends on its own.
  commands_->close_receiver();
  auto room = room_.lock();
  if (!room) return;
  const RoomError ending = RoomError::pool(connection_pool::ConnectionPoolError::closed());
  ruvo_common::log::debug(kLogTarget, "room closed; {}", ending.debug_text());
  room->deliver_status(RoomStatus::Closed, ending.text());
}

void Runner::emit_room_status(RoomStatus status, std::string reason) {
  auto room = room_.lock();
  if (!room) return;
  room->deliver_status(status, std::move(reason));
}

asio::awaitable<void> Runner::start(Runner runner) {
  // The receiving end goes with the task, however it ends (also when the pool drops it). So
  // does a session the task was serving when the pool dropped it: its writer (and with it the
  // session's QUIC objects) is released here, on the pool's thread, not later with the room.
  struct CloseReceiver {
    std::shared_ptr<CommandQueue> commands;
    std::weak_ptr<Room> room;
    ~CloseReceiver() {
      commands->close_receiver();
      if (auto r = room.lock(); r && r->session_writer()->get()) r->session_reset();
    }
  } close_receiver{runner.commands_, runner.room_};
  // A fault ends the task through its fault handler, which reports it.
  struct DisarmOnFault {
    DropNotice& notice;
    int exceptions = std::uncaught_exceptions();
    ~DisarmOnFault() {
      if (std::uncaught_exceptions() > exceptions) notice.disarm();
    }
  } disarm_on_fault{runner.drop_notice_};

  ruvo_common::log::debug(kLogTarget, "starting connection");
  runner.emit_room_status(RoomStatus::Joining, "initial connect");
  bool joined_before = false;
  for (;;) {
    auto session = co_await runner.connect(joined_before);
    std::optional<RoomError> ending;
    if (!session) {
      ending = std::move(session.error());
    } else {
      RoomError error = co_await runner.run_worker(std::move(*session));
      if (auto room = runner.room_.lock()) room->session_reset();
      if (error.kind() == RoomErrorKind::Abandoned || error.kind() == RoomErrorKind::Requested ||
          error.kind() == RoomErrorKind::Pool) {
        ending = std::move(error);
      } else {
        runner.emit_room_status(RoomStatus::Joining, error.text());
        joined_before = true;
        continue;
      }
    }
    runner.drop_notice_.disarm();
    ruvo_common::log::debug(kLogTarget, "room closed; {}", ending->debug_text());
    runner.emit_room_status(RoomStatus::Closed, ending->text());
    co_return;
  }
}

asio::awaitable<RoomError> Runner::wait_for_close() {
  for (;;) {
    auto item = commands_->try_recv();
    if (std::holds_alternative<CommandQueue::Closed>(item)) co_return RoomError::abandoned();
    if (auto* message = std::get_if<RoomMessage>(&item)) {
      if (auto* close = std::get_if<RoomMessage::Close>(&message->value)) {
        co_return close_error(*close);
      }
      // The hello's user data may have been sealed before the re-send was asked for (a new
      // password, a new own key): it goes out once joined, or the peers keep the old key.
      if (std::holds_alternative<RoomMessage::ResendUserData>(message->value)) {
        resend_after_join_ = true;
      }
      continue;  // calls while not joined are lost
    }
    co_await commands_->wait();
    // Lost the race: a command taken now would be dropped with this branch.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted);
    }
  }
}

asio::awaitable<std::expected<connection_pool::OpenSession, RoomError>> Runner::connect(
    bool joined_before) {
  auto room = room_.lock();
  if (!room) co_return std::unexpected(RoomError::abandoned());
  // The user data filtered below is current: only what is asked after this needs a re-send.
  resend_after_join_ = false;
  ruvo_common::api::ruvo::room::UserData user_data;
  {
    auto hello = room->hello();
    std::erase_if(hello->channel_masks, [](const auto& entry) { return entry.first.value != 0; });
    auto filtered = filter_user_data(*filter_, hello->user_data);
    if (!filtered) co_return std::unexpected(std::move(filtered.error()));
    user_data = std::move(*filtered);
  }
  connect::ConnectManager manager(room, gateway_, std::move(user_data));
  for (;;) {
    const auto delay = room->next_backoff_delay();
    // The two branches start in a random order, so that either may win when both are ready.
    std::optional<RoomError> closed;
    std::optional<AttemptResult> attempt_result;
    if (detail::fair_start(2) == 0) {
      auto raced = co_await (wait_for_close() || delayed_attempt(manager, delay));
      if (raced.index() == 0) {
        closed.emplace(std::move(std::get<0>(raced)));
      } else {
        attempt_result.emplace(std::move(std::get<1>(raced)));
      }
    } else {
      auto raced = co_await (delayed_attempt(manager, delay) || wait_for_close());
      if (raced.index() == 1) {
        closed.emplace(std::move(std::get<1>(raced)));
      } else {
        attempt_result.emplace(std::move(std::get<0>(raced)));
      }
    }
    if (closed) co_return std::unexpected(std::move(*closed));
    AttemptResult& attempt = *attempt_result;
    if (attempt) co_return std::move(*attempt);
    const connect::ConnectFailure& failure = attempt.error();
    const bool ends = joined_before ? failure.hard_failures > 2
                                    : (failure.hard_failures != 0 || failure.attempts >= 3);
    if (ends) co_return std::unexpected(RoomError::connect(failure.message));
    emit_room_status(RoomStatus::Joining, failure.message);
  }
}

asio::awaitable<RoomError> Runner::run_worker(connection_pool::OpenSession session) {
  auto writer = session.writer;
  {
    auto room = room_.lock();
    if (!room) co_return RoomError::abandoned();
    room->session_writer()->set(writer);
  }
  emit_room_status(RoomStatus::Joined, "");
  Worker worker(std::move(session.reader), std::move(writer), room_, *filter_, *commands_);
  co_return co_await worker.run(std::exchange(resend_after_join_, false));
}

}  // namespace ruvo_client_lib::room
