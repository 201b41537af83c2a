// Runtime: the executor a connection pool runs its tasks on, shared by the pool and its
// thread. Rooms keep only a weak reference, so that a command sent from another thread after
// the pool's thread has ended is dropped instead of reaching a context that is gone.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <memory>
#include <utility>

namespace ruvo_client_lib::detail {

// An io_context whose pending tasks can be dropped on its own thread once it has stopped.
class PoolContext : public asio::io_context {
 public:
  PoolContext() : asio::io_context(1) {}
  // Destroys every task still queued or waiting (their frames unwind on this thread).
  void drop_tasks() { shutdown(); }
};

struct Runtime {
  asio::any_io_executor executor;
};

// Posts `fn` to the runtime if it still exists; otherwise drops it.
template <class F>
void post_if_alive(const std::weak_ptr<Runtime>& runtime, F&& fn) {
  if (auto rt = runtime.lock()) asio::post(rt->executor, std::forward<F>(fn));
}

}  // namespace ruvo_client_lib::detail
