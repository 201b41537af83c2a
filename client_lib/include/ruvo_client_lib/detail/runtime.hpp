// Runtime: the executor a connection pool runs its tasks on, shared by the pool and its
// thread. Rooms keep only a weak reference, so that a command sent from another thread after
// the pool's thread has ended is dropped instead of reaching a context that is gone.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <memory>
#include <mutex>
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
  explicit Runtime(asio::any_io_executor ex) : executor(std::move(ex)) {}

  asio::any_io_executor executor;
  // asio's shutdown empties the context's queue without its lock, so no post may reach the
  // context while the pool's thread drops its tasks: posts check `closed` under this mutex.
  std::mutex mutex;
  bool closed = false;

  // Drops every task of `context` on the calling thread (its own, once it stopped). Posts end
  // first: what is posted from then on is dropped where it is posted. The drop itself runs
  // unlocked, since the tasks it destroys may take their own locks and post on the way out.
  void close(PoolContext& context) {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    context.drop_tasks();
  }
};

// Posts `fn` to the runtime if it still exists and runs; otherwise drops it.
template <class F>
void post_if_alive(const std::weak_ptr<Runtime>& runtime, F&& fn) {
  auto rt = runtime.lock();
  if (!rt) return;
  std::lock_guard lock(rt->mutex);
  if (!rt->closed) asio::post(rt->executor, std::forward<F>(fn));
}

}  // namespace ruvo_client_lib::detail
