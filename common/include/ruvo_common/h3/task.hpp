// The tasks of an HTTP/3 connection (control streams, QPACK streams, the session stream):
// started through task::spawn; a task that fails closes its connection with
// H3_INTERNAL_ERROR "internal error".
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <ruvo_common/quic/connection.hpp>
#include <string>
#include <string_view>

namespace ruvo_common::h3 {

inline constexpr std::string_view kInternalErrorReason = "internal error";

void spawn_connection_task(const asio::any_io_executor& executor, std::string name,
                           quic::Connection connection, asio::awaitable<void> body);

}  // namespace ruvo_common::h3
