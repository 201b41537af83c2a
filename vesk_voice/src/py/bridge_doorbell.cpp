#include "py/bridge_doorbell.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "py/bridge.hpp"

namespace vesk_voice::py::bridge {

std::shared_ptr<Doorbell> Doorbell::create() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<Doorbell>(new Doorbell(fd));
}

Doorbell::~Doorbell() { ::close(fd_); }

bool Doorbell::post(std::shared_ptr<Job> job) {
  bool ring = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ring = jobs_.empty();
    jobs_.push_back(std::move(job));
  }
  // Jobs already waiting have rung; the reader takes this one with them. A failed write
  // leaves the counter set (EAGAIN at its maximum), which wakes the loop just the same.
  if (ring) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
  }
  return true;
}

std::vector<std::shared_ptr<Job>> Doorbell::take() {
  // Quieted before the inbox is emptied: a job posted after the swap rings again.
  std::uint64_t count = 0;
  [[maybe_unused]] auto got = ::read(fd_, &count, sizeof count);
  std::vector<std::shared_ptr<Job>> jobs = std::move(spare_);
  spare_.clear();  // a moved-from vector is only valid; make it empty
  std::lock_guard lock(mutex_);
  jobs.swap(jobs_);
  return jobs;
}

void Doorbell::recycle(std::vector<std::shared_ptr<Job>> done) {
  done.clear();
  spare_ = std::move(done);
}

std::vector<std::shared_ptr<Job>> Doorbell::close() {
  std::vector<std::shared_ptr<Job>> jobs;
  std::lock_guard lock(mutex_);
  closed_ = true;
  jobs.swap(jobs_);
  return jobs;
}

bool Doorbell::has_jobs() {
  std::lock_guard lock(mutex_);
  return !jobs_.empty();
}

}  // namespace vesk_voice::py::bridge
