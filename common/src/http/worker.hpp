// The client's worker thread: one libcurl multi handle (one connection pool) driving every
// transfer of the client. Callers hand it transfers and cancellations through the mailbox;
// it wakes from curl_multi_poll for them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/transfer.hpp"

namespace ruvo_common::http {

class Mailbox {
 public:
  explicit Mailbox(CURLM* multi) : multi_(multi) {}

  // Queues `transfer` for the worker; false (and `transfer` untouched) once the worker ended.
  bool submit(std::unique_ptr<Transfer>& transfer);
  void cancel(std::uint64_t id);
  void stop();

  struct Batch {
    std::vector<std::unique_ptr<Transfer>> added;
    std::vector<std::uint64_t> cancelled;
    bool stop = false;
  };
  Batch take();
  // The worker is ending: no more submissions or wake-ups; returns what is still queued.
  Batch close();

 private:
  void wake();  // with mutex_ held

  std::mutex mutex_;
  CURLM* multi_;  // valid while !closed_
  bool closed_ = false;
  Batch batch_;
};

class Worker {
 public:
  Worker();
  ~Worker();  // fails what is still running with Closed and joins the thread
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // False when the multi handle or the thread could not be created.
  bool ok() const { return loop_ != nullptr; }
  const std::shared_ptr<Mailbox>& mailbox() const;
  std::uint64_t next_id();

 private:
  struct Loop;
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace ruvo_common::http
