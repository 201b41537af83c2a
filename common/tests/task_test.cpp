/*
 * Tests task::spawn, which runs an awaitable or a callable producing one on an executor. A fault
 * is logged at Error level under "ruvo_common::task" with the task name, and its exception_ptr is
 * handed to the owner's handler. operation_aborted and a normal end count as no fault. A throwing
 * handler is logged and kept from the executor, and a callable's captures live until its task
 * ends.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <ruvo_common/log.hpp>
#include <ruvo_common/task.hpp>
#include <stdexcept>

namespace ruvo_common::task {
namespace {

// Rethrows the given exception when first resumed; the co_return only makes this a coroutine.
asio::awaitable<void> throws(std::exception_ptr e) {
  std::rethrow_exception(e);
  co_return;
}

// Counts Error-level records, so each test can show exactly one or no fault was logged.
std::size_t errors(const log::CaptureSink& logs) {
  std::size_t n = 0;
  for (auto& r : logs.records()) n += r.level == log::Level::Error;
  return n;
}

TEST(TaskSpawn, FaultIsLoggedWithTheTaskNameAndHandedToTheOwner) {
  struct Case {
    std::exception_ptr fault;
    const char* text;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("boom")), "task 'session reader' failed: boom"},
      {std::make_exception_ptr(42), "task 'session reader' failed: unknown exception"},
      {std::make_exception_ptr(std::bad_alloc()), "task 'session reader' failed: std::bad_alloc"},
  };
  for (auto& c : cases) {
    log::CaptureSink logs;
    asio::io_context io;
    int handled = 0;
    spawn(io.get_executor(), "session reader", throws(c.fault),
          [&](std::exception_ptr e) { handled += e == c.fault; });
    io.run();
    EXPECT_EQ(handled, 1) << c.text;
    ASSERT_EQ(errors(logs), 1u) << c.text;
    EXPECT_EQ(logs.count("ruvo_common::task", c.text), 1u);
  }
}

TEST(TaskSpawn, CancellationAndNormalEndAreNoFaults) {
  log::CaptureSink logs;
  asio::io_context io;
  int handled = 0;
  auto on_fault = [&](std::exception_ptr) { ++handled; };
  // An operation_aborted system_error is treated as cancellation, so the handler is not called.
  spawn(io.get_executor(), "cancelled",
        throws(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted))),
        on_fault);
  spawn(
      io.get_executor(), "done", []() -> asio::awaitable<void> { co_return; }, on_fault);
  io.run();
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(errors(logs), 0u);
}

TEST(TaskSpawn, FailingFaultHandlerIsLoggedAndNeverReachesTheExecutor) {
  log::CaptureSink logs;
  asio::io_context io;
  spawn(io.get_executor(), "t", throws(std::make_exception_ptr(std::runtime_error("a"))),
        [](std::exception_ptr) { throw std::runtime_error("b"); });
  // The handler's own exception must not escape io.run().
  EXPECT_NO_THROW(io.run());
  EXPECT_EQ(logs.count("ruvo_common::task", "fault handler of task 't' failed: b"), 1u);
}

TEST(TaskSpawn, CallableBodyKeepsItsCapturesForTheWholeTask) {
  asio::io_context io;
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owner;
  int seen = 0;
  // No fault handler is passed; the body is a callable whose capture holds the only other owner of
  // the int.
  spawn(io.get_executor(), "owned", [owner = std::move(owner), &seen]() -> asio::awaitable<void> {
    // The post suspends the task once, so the capture must outlive the first resumption.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    seen = *owner;
  });
  // Before running, the spawned callable still keeps the int alive.
  EXPECT_FALSE(watch.expired());
  io.run();
  EXPECT_EQ(seen, 7);
  // After the task ends, its captures, and with them the int, are released.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ruvo_common::task
