// task::spawn: the one way to start a coroutine that runs in the background. An exception
// escaping from it is logged at ERROR (target ruvo_common::task) as "task '{name}' failed:
// {what}" and handed to the owner's fault handler, which typically closes the connection or
// room the task served. Cancellation (asio's operation_aborted) ends a task normally.
//
//   task::spawn(executor, "h3 control stream", handle_control_stream(connection, reader),
//               [connection](std::exception_ptr) { connection.close(0x102, "internal error"); });
//
// The body is an asio::awaitable<void>, or a callable returning one (its captures, e.g. a
// shared_ptr to the owner, then live as long as the task).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace ruvo_common::task {

inline constexpr std::string_view kLogTarget = "ruvo_common::task";

// Called on the task's executor with the exception that ended the task.
using FaultHandler = std::function<void(std::exception_ptr)>;

// True when `e` is the cancellation of an asio operation (not a fault).
bool is_cancellation(const std::exception_ptr& e);

namespace detail {
// Logs the fault and runs the handler (an exception from the handler is logged too, never
// rethrown into the executor).
void report_fault(std::string_view name, const std::exception_ptr& e, const FaultHandler& on_fault);

struct Completion {
  std::string name;
  FaultHandler on_fault;
  void operator()(std::exception_ptr e) const {
    if (e && !is_cancellation(e)) report_fault(name, e, on_fault);
  }
};

}  // namespace detail

template <class Body>
void spawn(const asio::any_io_executor& executor, std::string name, Body body,
           FaultHandler on_fault = {}) {
  asio::co_spawn(executor, std::move(body),
                 detail::Completion{std::move(name), std::move(on_fault)});
}

// The exception's text: what() of a std::exception, else "unknown exception".
std::string describe(const std::exception_ptr& e);

}  // namespace ruvo_common::task
