/*
 * Passes task::spawn a handler that takes the task's exception pointer and closes the connection
 * with H3_INTERNAL_ERROR; the connection is moved into that handler.
 */
#include <ruvo_common/h3/codes.hpp>
#include <ruvo_common/h3/task.hpp>
#include <ruvo_common/task.hpp>

namespace ruvo_common::h3 {

void spawn_connection_task(const asio::any_io_executor& executor, std::string name,
                           quic::Connection connection, asio::awaitable<void> body) {
  task::spawn(executor, std::move(name), std::move(body),
              [connection = std::move(connection)](std::exception_ptr) mutable {
                connection.close(number(H3ErrorCode::H3_INTERNAL_ERROR), kInternalErrorReason);
              });
}

}  // namespace ruvo_common::h3
