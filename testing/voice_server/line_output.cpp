#include "line_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>

namespace vesk_test_server {

LineOutput::LineOutput(int fd, std::size_t max_queued_bytes)
    : fd_(fd), max_queued_bytes_(max_queued_bytes), thread_([this] { run(); }) {}

LineOutput::~LineOutput() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_requested_ = true;
  wake_.notify_all();
  thread_.join();
}

void LineOutput::write(std::string line, bool droppable) {
  {
    std::lock_guard lock(mutex_);
    if (droppable && queued_bytes_ + line.size() > max_queued_bytes_) {
      ++dropped_;
      ++unreported_;
      return;
    }
    if (unreported_ > 0) {
      std::string notice =
          nlohmann::json{{"event", "output_dropped"}, {"lines", unreported_}}.dump() + "\n";
      unreported_ = 0;
      queued_bytes_ += notice.size();
      queue_.push_back(std::move(notice));
    }
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
}

LineOutput::Counts LineOutput::counts() const {
  std::lock_guard lock(mutex_);
  return {dropped_, queued_bytes_};
}

void LineOutput::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    // One write for whatever piled up; its bytes stay counted until they are out.
    std::string batch;
    for (auto& line : queue_) batch += line;
    queue_.clear();
    lock.unlock();
    const bool ok = write_all(batch);
    lock.lock();
    queued_bytes_ -= batch.size();
    if (!ok) {
      // Nobody takes the output any more: what is queued has nowhere to go.
      for (auto& line : queue_) queued_bytes_ -= line.size();
      queue_.clear();
      if (stopping_) return;
    }
  }
}

bool LineOutput::write_all(std::string_view data) {
  auto last_progress = std::chrono::steady_clock::now();
  while (!data.empty()) {
    // Waiting in poll, not in write, so that a stop is seen while the reader stalls. A pipe
    // that polls writable takes PIPE_BUF bytes without blocking.
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      if (stop_requested_ && std::chrono::steady_clock::now() - last_progress >= kExitPatience) {
        return false;
      }
      continue;
    }
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    const ssize_t n = ::write(fd_, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    last_progress = std::chrono::steady_clock::now();
  }
  return true;
}

}  // namespace vesk_test_server
