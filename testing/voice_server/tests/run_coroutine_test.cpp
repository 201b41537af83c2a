// The tests' way of driving a coroutine with a deadline: one that timed out may still end
// during a later call on the same io_context, and must not touch that call.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <vesk_testing/run_coroutine.hpp>

namespace {

using namespace std::chrono_literals;

asio::awaitable<int> value_after(asio::steady_timer& timer, int value) {
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(RunCoroutine, AnAbandonedCoroutineEndingLaterLeavesTheNextCallAlone) {
  asio::io_context io;
  asio::steady_timer first(io, 100ms), second(io, 400ms);
  // Two calls in a row from one place: the second call's frame lies where the first's was.
  std::optional<int> got[2];
  for (int i = 0; i < 2; ++i) {
    got[i] =
        vesk_testing::run_coroutine(io, value_after(i ? second : first, i + 1), i ? 5000ms : 20ms);
  }
  EXPECT_EQ(got[0], std::nullopt);  // timed out
  EXPECT_EQ(got[1], 2);             // not the abandoned one's 1, nor cut short by it
}

TEST(RunCoroutine, RethrowsWhatTheCoroutineEndedWith) {
  asio::io_context io;
  auto fails = []() -> asio::awaitable<int> {
    throw std::runtime_error("no");
    co_return 0;
  };
  EXPECT_THROW(vesk_testing::run_coroutine(io, fails(), 1000ms), std::runtime_error);
}

}  // namespace
