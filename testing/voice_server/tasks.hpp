// The server's background tasks, all started through task::spawn. A task that fails is
// reported to the test as the event "fault" {"task": name, "error": text, and "conn" when it
// serves a connection}; a connection's task then closes that connection with 0x102
// "internal error".
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ruvo_common/task.hpp>
#include <string>
#include <utility>

#include "session.hpp"

namespace vesk_test_server {

void report_fault(ServerContext& ctx, std::string_view task, const std::exception_ptr& e,
                  std::optional<std::uint64_t> conn);

// A server-wide task; `after_fault` runs after the report with the fault's text (e.g. to
// answer a command the task will not answer now).
template <class Body>
void spawn(ServerContext& ctx, std::string name, Body body,
           std::function<void(const std::string&)> after_fault = {}) {
  auto ex = ctx.io.get_executor();
  ruvo_common::task::spawn(ex, name, std::move(body),
                           [&ctx, name, after = std::move(after_fault)](std::exception_ptr e) {
                             report_fault(ctx, name, e, std::nullopt);
                             if (after) after(ruvo_common::task::describe(e));
                           });
}

// A task serving `session`'s connection.
template <class Body>
void spawn_for(Session& session, std::string name, Body body) {
  auto ex = session.ctx().io.get_executor();
  ruvo_common::task::spawn(
      ex, name, std::move(body),
      [&ctx = session.ctx(), name, id = session.id(),
       weak = std::weak_ptr<Session>(session.shared_from_this())](std::exception_ptr e) {
        report_fault(ctx, name, e, id);
        if (auto s = weak.lock()) s->conn().close(0x102, "internal error");
      });
}

}  // namespace vesk_test_server
