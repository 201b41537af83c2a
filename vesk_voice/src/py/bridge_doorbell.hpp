// A loop's doorbell: completions for futures of one event loop, handed over by threads that
// never touch Python and taken by a reader callback that the loop runs on its own thread.
//
// The hand-over rings an eventfd only when the inbox goes from empty to full, so a burst of
// completions costs one wake-up of the loop, and none passes through another thread. The inbox
// and the batch being completed are two vectors that trade places, so that handing a job over
// allocates nothing once they have grown. Once the
// loop is closed (or its reader could not be registered) the doorbell refuses jobs and the
// caller takes the bridge thread's way, which knows what to do with a closed loop.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace vesk_voice::py::bridge {

struct Job;

class Doorbell {
 public:
  // A new doorbell with its eventfd; nullptr when the kernel refuses one.
  static std::shared_ptr<Doorbell> create();
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // The descriptor the loop watches for reading.
  int fd() const { return fd_; }

  // Any thread, never blocks on Python. False once closed: the job was not taken.
  [[nodiscard]] bool post(std::shared_ptr<Job> job);

  // The jobs posted so far, oldest first; quiets the descriptor. Loop thread, GIL held.
  std::vector<std::shared_ptr<Job>> take();
  // Takes back the vector take() returned, done with, for the next batch. Loop thread, GIL held.
  void recycle(std::vector<std::shared_ptr<Job>> done);

  // Refuses every later job and returns the ones still waiting.
  std::vector<std::shared_ptr<Job>> close();

  // Whether jobs wait (a hint: they may be taken meanwhile).
  bool has_jobs();

 private:
  explicit Doorbell(int fd) : fd_(fd) {}

  const int fd_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Job>> jobs_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Job>> spare_;  // empty; touched under the GIL only
};

}  // namespace vesk_voice::py::bridge
