// Helpers for the room client's tests: run a coroutine on a test's io_context with a deadline,
// collect what a room's downstream delivers (from the pool thread) and wait for it, and make
// unsigned tokens that lead straight to the loopback server.
#pragma once

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ruvo_client_lib/downstream.hpp>
#include <ruvo_common/token/token.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <vesk_testing/run_coroutine.hpp>
#include <vesk_testing/test_server.hpp>

namespace ruvo_client_lib::testing {

template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> aw,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return vesk_testing::run_coroutine(io, std::move(aw), timeout);
}

// Bytes as lowercase hex, two digits each, for comparing payloads in failure messages.
inline std::string hex_of(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Polls `done` until it holds or `timeout` passes (for state that has no notification).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Status {
  downstream::RoomStatus status;
  std::string reason;
  friend bool operator==(const Status&, const Status&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Status& s) {
  return os << downstream::to_string(s.status) << " \"" << s.reason << "\"";
}

// Everything a room's downstream delivered, in order, with a wait for more. The pool's thread
// may still deliver after a test has let go of its collector (a room's last status comes as
// the pool stops, a worker may hold the room a moment longer), so the callback shares the
// collected state instead of pointing at the collector.
class Collector {
 public:
  Downstream downstream() {
    return Downstream([state = state_](DownstreamMessage m) {
      std::lock_guard lock(state->mutex);
      if (auto* s = std::get_if<DownstreamMessage::Status>(&m.value)) {
        state->statuses.push_back({s->status, s->reason});
      } else if (auto* r = std::get_if<DownstreamMessage::Rpc>(&m.value)) {
        state->events.push_back(r->text);
      } else if (auto* d = std::get_if<DownstreamMessage::Media>(&m.value)) {
        state->media.push_back(*d);
        state->media.back().room.reset();  // the room owns this state: no cycle
      } else if (auto* k = std::get_if<DownstreamMessage::Socket>(&m.value)) {
        state->sockets.push_back(*k);
      }
      state->cv.notify_all();
    });
  }

  // Waits until `ready` holds over the collected items; false on timeout.
  bool wait(const std::function<bool()>& ready,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, ready);
  }
  bool wait_statuses(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait([&] { return state_->statuses.size() >= n; }, timeout);
  }
  bool wait_event(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait(
        [&] {
          for (auto& e : state_->events)
            if (e.find(needle) != std::string::npos) return true;
          return false;
        },
        timeout);
  }

  std::vector<Status> statuses() const {
    std::lock_guard lock(state_->mutex);
    return state_->statuses;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  std::vector<DownstreamMessage::Media> media() const {
    std::lock_guard lock(state_->mutex);
    return state_->media;
  }

  std::vector<DownstreamMessage::Socket> sockets() const {
    std::lock_guard lock(state_->mutex);
    return state_->sockets;
  }

  // Used under the collector's lock by wait() predicates.
  const std::vector<Status>& statuses_locked() const { return state_->statuses; }
  const std::vector<DownstreamMessage::Media>& media_locked() const { return state_->media; }
  const std::vector<DownstreamMessage::Socket>& sockets_locked() const { return state_->sockets; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Status> statuses;
    std::vector<std::string> events;
    std::vector<DownstreamMessage::Media> media;
    std::vector<DownstreamMessage::Socket> sockets;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An unsigned token with these claims (JSON object text).
inline std::string unsigned_token(const std::string& claims) {
  return ruvo_common::token::Token::sign(std::nullopt, nullptr, claims);
}

// An unsigned token meant for the server at 127.0.0.1:port.
inline std::string direct_token(std::uint16_t port, const std::string& room = "r",
                                const std::string& aud = R"("sfu")") {
  return unsigned_token(R"({"uid":"u","cid":"c","rid":")" + room + R"(","adr":"127.0.0.1:)" +
                        std::to_string(port) + R"(","aud":)" + aud + "}");
}

}  // namespace ruvo_client_lib::testing
