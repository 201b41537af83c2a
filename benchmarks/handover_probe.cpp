// The floor of the Python room benchmarks: the hand-over from a C++ thread to an asyncio task,
// with nothing of the module in it, loaded into the benchmark's process with ctypes.
//
// A Python datagram arrives on the pool thread and reaches its task through an eventfd the
// event loop watches; in the C++ room client it reaches a waiting thread through a condition
// variable. Both are measured here with the same trigger (an eventfd write that wakes a thread
// blocked on it, as a post wakes the pool thread), so that the difference of the two is what
// any asyncio program pays over a C++ one for the same wake-up:
//   handover_start(request_fd, response_fd)  a thread that answers each request (a blocking
//                                            read of request_fd) with a write to response_fd,
//                                            for a loop to watch with add_reader
//   handover_stop(handle)                    ends and joins that thread
//   handover_threads(count, ms)              `count` round trips request -> thread ->
//                                            condition variable -> this thread; the times in
//                                            `ms`; 0, or -1 when an eventfd is refused
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace {

// A request value at or above this ends the answering thread.
constexpr std::uint64_t kStop = 1u << 20;

void write_count(int fd, std::uint64_t value) {
  [[maybe_unused]] auto written = ::write(fd, &value, sizeof value);
}

// Blocks until the eventfd is signalled; its counter (0 on a failed read).
std::uint64_t read_count(int fd) {
  std::uint64_t value = 0;
  if (::read(fd, &value, sizeof value) != sizeof value) return 0;
  return value;
}

struct Answerer {
  int request_fd;
  std::thread thread;
};

}  // namespace

// The project builds with hidden symbols; these three are what ctypes looks up.
#define HANDOVER_EXPORT __attribute__((visibility("default")))

extern "C" {

HANDOVER_EXPORT void* handover_start(int request_fd, int response_fd) {
  auto* answerer = new Answerer{request_fd, {}};
  answerer->thread = std::thread([request_fd, response_fd] {
    while (read_count(request_fd) < kStop) write_count(response_fd, 1);
  });
  return answerer;
}

HANDOVER_EXPORT void handover_stop(void* handle) {
  auto* answerer = static_cast<Answerer*>(handle);
  write_count(answerer->request_fd, kStop);
  answerer->thread.join();
  delete answerer;
}

HANDOVER_EXPORT int handover_threads(int count, double* ms) {
  const int request_fd = ::eventfd(0, EFD_CLOEXEC);
  if (request_fd < 0) return -1;
  std::mutex mutex;
  std::condition_variable cv;
  int answered = 0;  // guarded by mutex
  std::thread answerer([&] {
    while (read_count(request_fd) < kStop) {
      std::lock_guard lock(mutex);
      ++answered;
      cv.notify_one();
    }
  });
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    write_count(request_fd, 1);
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return answered > i; });
    ms[i] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  write_count(request_fd, kStop);
  answerer.join();
  ::close(request_fd);
  return 0;
}

}  // extern "C"
