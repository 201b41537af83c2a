// The caller's side of a request in flight: the completion handler waiting for its result,
// and the record of such handlers kept with the caller's execution context so that they
// are destroyed (not called) when that context is destroyed before the result arrives.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <ruvo_common/http/client.hpp>
#include <unordered_map>

namespace ruvo_common::http {

class PendingRequests;

// Called from the worker thread with the result, or from the context's shutdown; whichever
// comes first wins, the other does nothing.
class Completion : public std::enable_shared_from_this<Completion> {
 public:
  Completion(detail::ResultHandler handler, asio::any_io_executor executor,
             asio::cancellation_slot slot);
  // Before the request is handed to the worker: where to deregister, and how to stop the
  // transfer if the caller's context goes away.
  void attach(PendingRequests* registry, std::function<void()> cancel_transfer);

  // Posts the handler with `result` to its executor.
  void complete(Result result);
  // Destroys the handler without calling it and asks the worker to drop the transfer.
  void abandon();

 private:
  std::mutex mutex_;
  bool done_ = false;
  detail::ResultHandler handler_;
  asio::any_io_executor executor_;  // tracks work until the handler ran or was dropped
  asio::cancellation_slot slot_;
  PendingRequests* registry_ = nullptr;
  std::function<void()> cancel_transfer_;
};

// An execution-context service: the completions whose handlers belong to that context.
class PendingRequests : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PendingRequests(asio::execution_context& context);

  void add(const std::shared_ptr<Completion>& completion);
  void remove(Completion* completion);

 private:
  void shutdown() override;

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<Completion*, std::shared_ptr<Completion>> pending_;
};

}  // namespace ruvo_common::http
