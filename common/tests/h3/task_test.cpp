/*
 * Checks that a connection task ending in an exception closes its connection with code 0x102 and
 * the text internal error, and logs one line naming the task and the message.
 */
#include <ruvo_common/h3/task.hpp>
#include <ruvo_common/log.hpp>
#include <stdexcept>

#include "h3/wt_test_support.hpp"

namespace ruvo_common::h3::test {
namespace {

class ConnectionTaskTest : public WebTransportTest {};

TEST_F(ConnectionTaskTest, FailingTaskClosesItsConnectionWithAnInternalError) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  log::CaptureSink logs;
  spawn_connection_task(io.get_executor(), "room stream reader", conn,
                        []() -> asio::awaitable<void> {
                          // The co_return below makes the lambda a coroutine, so the throw happens
                          // inside the spawned task and not at the call site.
                          throw std::runtime_error("decoder state lost");
                          co_return;
                        }());
  EXPECT_EQ(server_close_text(), peer_close_text(0x102, "internal error"));
  EXPECT_EQ(logs.count("ruvo_common::task", "task 'room stream reader' failed: decoder state lost"),
            1u);
}

}  // namespace
}  // namespace ruvo_common::h3::test
