/*
 * Runs every transfer of a client on one thread around a libcurl multi handle. Callers place new
 * transfers, cancellations and a stop request in the Mailbox under its mutex and wake the thread
 * with curl_multi_wakeup. Each pass, the loop takes the whole batch, adds and removes handles,
 * drives libcurl, completes finished transfers and then sleeps in curl_multi_poll. Each transfer
 * the loop takes is completed once: with its result, Cancelled, Closed, or a refusal error.
 */
#include "http/worker.hpp"

#include <pthread.h>

#include <atomic>

#include "http/pending.hpp"

namespace ruvo_common::http {

// The transfer is taken by reference so that, on false, the caller still owns it.
bool Mailbox::submit(std::unique_ptr<Transfer>& transfer) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  batch_.added.push_back(std::move(transfer));
  wake();
  return true;
}

void Mailbox::cancel(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  batch_.cancelled.push_back(id);
  wake();
}

void Mailbox::stop() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  batch_.stop = true;
  wake();
}

// Swapping the whole batch out lets the mutex be released before any handle is touched.
Mailbox::Batch Mailbox::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(batch_, Batch{});
}

// Setting closed_ makes later submit, cancel and stop return without touching multi_, which the
// Loop frees afterwards.
Mailbox::Batch Mailbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  return std::exchange(batch_, Batch{});
}

void Mailbox::wake() { curl_multi_wakeup(multi_); }

// Owned jointly by the Worker and its thread, so a thread that outlives its Worker (see
// ~Worker) still has its state.
struct Worker::Loop {
  CURLM* multi = nullptr;
  std::shared_ptr<Mailbox> mailbox;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;
  std::atomic<std::uint64_t> next_id{1};

  ~Loop() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void run() {
    pthread_setname_np(pthread_self(), "vesk http");
    for (;;) {
      auto batch = mailbox->take();
      for (auto& transfer : batch.added) {
        // A refused transfer is completed here and destroyed with the batch, since it is never
        // moved into active.
        if (curl_multi_add_handle(multi, transfer->easy.get()) != CURLM_OK) {
          transfer->completion->complete(
              std::unexpected(make_error(ErrorKind::Transfer, "libcurl refused the transfer")));
          continue;
        }
        auto id = transfer->id;
        active.emplace(id, std::move(transfer));
      }
      // Cancellations run after this batch's additions, so a transfer submitted and cancelled in
      // the same batch is added and then removed again.
      for (auto id : batch.cancelled) {
        auto it = active.find(id);
        if (it == active.end()) continue;  // already finished
        curl_multi_remove_handle(multi, it->second->easy.get());
        it->second->completion->complete(std::unexpected(make_error(ErrorKind::Cancelled)));
        active.erase(it);
      }
      // Stop is honoured only after this batch's additions and cancellations have been handled.
      if (batch.stop) break;

      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        CURLcode code = message->data.result;
        char* user = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &user);
        auto* transfer = reinterpret_cast<Transfer*>(user);
        // The handle must leave the multi before the erase below destroys the Transfer and its
        // easy handle.
        curl_multi_remove_handle(multi, easy);
        auto it = active.find(transfer->id);
        transfer->completion->complete(transfer_result(*transfer, code));
        if (it != active.end()) active.erase(it);
      }
      // Returns after at most 60 s, on socket activity, or when a Mailbox call invokes
      // curl_multi_wakeup.
      curl_multi_poll(multi, nullptr, 0, 60'000, nullptr);
    }

    // Anything submitted between the last take and close is failed with Closed together with the
    // active transfers.
    auto rest = mailbox->close();
    for (auto& [id, transfer] : active) {
      curl_multi_remove_handle(multi, transfer->easy.get());
      transfer->completion->complete(std::unexpected(make_error(ErrorKind::Closed)));
    }
    active.clear();
    for (auto& transfer : rest.added) {
      transfer->completion->complete(std::unexpected(make_error(ErrorKind::Closed)));
    }
  }
};

// On any failure loop_ stays null, so ok() is false. If the thread cannot start, the local loop is
// destroyed on return, and its destructor frees the multi handle.
Worker::Worker() {
  curl::ensure_global();
  auto loop = std::make_shared<Loop>();
  loop->multi = curl_multi_init();
  if (loop->multi == nullptr) return;
  loop->mailbox = std::make_shared<Mailbox>(loop->multi);
  try {
    thread_ = std::thread([loop] { loop->run(); });
  } catch (const std::system_error&) {
    return;
  }
  loop_ = std::move(loop);
}

Worker::~Worker() {
  if (!loop_) return;
  loop_->mailbox->stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the last handle went away on the worker itself; the loop ends alone
  } else {
    thread_.join();
  }
}

const std::shared_ptr<Mailbox>& Worker::mailbox() const { return loop_->mailbox; }

// Relaxed ordering suffices because only uniqueness is needed; ids start at 1.
std::uint64_t Worker::next_id() { return loop_->next_id.fetch_add(1, std::memory_order_relaxed); }

}  // namespace ruvo_common::http
