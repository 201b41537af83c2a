#include "http/pending.hpp"

#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace ruvo_common::http {

asio::execution_context::id PendingRequests::id;

Completion::Completion(detail::ResultHandler handler, asio::any_io_executor executor,
                       asio::cancellation_slot slot)
    : handler_(std::move(handler)),
      executor_(asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked)),
      slot_(slot) {}

void Completion::attach(PendingRequests* registry, std::function<void()> cancel_transfer) {
  registry_ = registry;
  cancel_transfer_ = std::move(cancel_transfer);
}

void Completion::complete(Result result) {
  // The post happens under the lock so that the context's shutdown, which takes the same
  // lock in abandon(), never overlaps a post into the context being destroyed.
  std::lock_guard lock(mutex_);
  if (done_) return;
  done_ = true;
  auto executor = std::move(executor_);
  asio::post(executor, [self = shared_from_this(), handler = std::move(handler_),
                        result = std::move(result)]() mutable {
    // Wait for the poster to let go of its executor copies: once this handler has left the
    // registry, the caller may destroy the context, and the worker thread must be done with it.
    { std::lock_guard poster_done(self->mutex_); }
    if (self->slot_.is_connected()) self->slot_.clear();
    if (self->registry_ != nullptr) self->registry_->remove(self.get());
    handler(std::move(result));
  });
}

void Completion::abandon() {
  detail::ResultHandler handler;
  asio::any_io_executor executor;
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    handler = std::move(handler_);
    executor = std::move(executor_);
  }
  if (cancel_transfer_) cancel_transfer_();
  // `handler` and `executor` are destroyed here, outside the lock.
}

PendingRequests::PendingRequests(asio::execution_context& context)
    : asio::execution_context::service(context) {}

void PendingRequests::add(const std::shared_ptr<Completion>& completion) {
  {
    std::lock_guard lock(mutex_);
    if (!shut_down_) {
      pending_.emplace(completion.get(), completion);
      return;
    }
  }
  completion->abandon();
}

void PendingRequests::remove(Completion* completion) {
  std::lock_guard lock(mutex_);
  pending_.erase(completion);
}

void PendingRequests::shutdown() {
  std::unordered_map<Completion*, std::shared_ptr<Completion>> pending;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    pending.swap(pending_);
  }
  for (auto& [raw, completion] : pending) completion->abandon();
}

}  // namespace ruvo_common::http
