/*
 * Builds and emits a "fault" event for a failed task: its name, the exception's description, and
 * any connection id.
 */
#include "tasks.hpp"

namespace vesk_test_server {

void report_fault(ServerContext& ctx, std::string_view task, const std::exception_ptr& e,
                  std::optional<std::uint64_t> conn) {
  json ev{{"event", "fault"}, {"task", task}, {"error", ruvo_common::task::describe(e)}};
  if (conn) ev["conn"] = *conn;
  ctx.emit(ev);
}

}  // namespace vesk_test_server
