// The server's standard output: one JSON line per reply and event, written by a thread of its
// own. A reader that stalls, or never reads past the ready line, must not hold up the I/O
// thread and with it every room: lines wait in a queue bounded in bytes, and an event line that
// finds the queue full is dropped and counted. The count goes out as an "output_dropped" event
// ahead of the next line that is written. Replies are never dropped: each answers a command the
// reader sent, so the reader bounds them itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vesk_test_server {

class LineOutput {
 public:
  // Writes to `fd` (not owned). `max_queued_bytes`: the lines waiting for the reader.
  LineOutput(int fd, std::size_t max_queued_bytes);
  // Writes what is still queued while the reader takes it; gives up once it has taken nothing
  // for kExitPatience (a reader that is gone must not keep the process from ending).
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Queues `line` (with its newline). A droppable line that does not fit is dropped.
  void write(std::string line, bool droppable);

  struct Counts {
    std::uint64_t dropped_lines = 0;
    std::size_t queued_bytes = 0;
  };
  Counts counts() const;

  static constexpr std::chrono::milliseconds kExitPatience{500};

 private:
  void run();
  // False when the descriptor fails, or when stopping and the reader has taken nothing for
  // kExitPatience.
  bool write_all(std::string_view data);

  const int fd_;
  const std::size_t max_queued_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;  // queued and being written
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_ = 0;  // dropped since the last "output_dropped" event
  bool stopping_ = false;
  std::atomic<bool> stop_requested_{false};
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace vesk_test_server
