/*
 * Reports and classifies task failures. report_fault logs the failed task's exception and then
 * passes it to the optional handler; anything that handler throws is logged rather than
 * propagated. is_cancellation and describe both inspect an exception_ptr by rethrowing it and
 * catching by type.
 */
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/task.hpp>

namespace ruvo_common::task {

namespace detail {

void report_fault(std::string_view name, const std::exception_ptr& e,
                  const FaultHandler& on_fault) {
  log::error(kLogTarget, "task '{}' failed: {}", name, describe(e));
  if (!on_fault) return;
  try {
    on_fault(e);
  } catch (...) {
    log::error(kLogTarget, "fault handler of task '{}' failed: {}", name,
               describe(std::current_exception()));
  }
}

}  // namespace detail

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    // Only an asio operation_aborted error counts as cancellation; every other exception,
    // including other asio codes, does not.
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace ruvo_common::task
