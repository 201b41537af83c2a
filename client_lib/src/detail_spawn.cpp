/*
 * Logs how a spawned task ended by rethrowing its captured exception to sort it by type. It stays
 * silent for asio's operation_aborted and logs any other failure with the task name.
 */
#include <asio/error.hpp>
#include <ruvo_client_lib/detail/spawn.hpp>

namespace ruvo_client_lib::detail {

void report_task_end(std::string_view name, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    ruvo_common::log::error("ruvo_client_lib", "task {} failed: {}", name, e.what());
  } catch (const std::exception& e) {
    ruvo_common::log::error("ruvo_client_lib", "task {} failed: {}", name, e.what());
  } catch (...) {
    ruvo_common::log::error("ruvo_client_lib", "task {} failed", name);
  }
}

}  // namespace ruvo_client_lib::detail
