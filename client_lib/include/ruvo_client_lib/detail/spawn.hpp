// spawn: starts a background task of the room client on an executor under a name. A task that
// ends by an escaping exception is logged at ERROR with its name (target ruvo_client_lib);
// cancellation (operation_aborted) is not a fault and is not logged.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <ruvo_common/log.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace ruvo_client_lib::detail {

void report_task_end(std::string_view name, std::exception_ptr error);

inline void spawn(const asio::any_io_executor& ex, std::string_view name,
                  asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [name = std::string(name)](std::exception_ptr e) {
    if (e) report_task_end(name, e);
  });
}

// The same, cancelled when `slot`'s signal is emitted (on the executor's thread).
inline void spawn(const asio::any_io_executor& ex, std::string_view name,
                  asio::awaitable<void> task, asio::cancellation_slot slot) {
  asio::co_spawn(
      ex, std::move(task),
      asio::bind_cancellation_slot(slot, [name = std::string(name)](std::exception_ptr e) {
        if (e) report_task_end(name, e);
      }));
}

}  // namespace ruvo_client_lib::detail
