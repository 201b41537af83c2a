// Runs a function on a thread with a small stack, so that a test shows that deep inputs are
// handled without deep recursion (a recursive reader at the nesting limit needs megabytes
// under the address sanitizer and overflows; an iterative one needs a few kilobytes).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace ruvo_common::testing {

// False when the thread could not be started.
inline bool run_on_small_stack(std::function<void()> fn,
                               std::size_t stack_bytes = 2 * 1024 * 1024) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  const bool started = pthread_create(&thread, &attr, body, &fn) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace ruvo_common::testing
