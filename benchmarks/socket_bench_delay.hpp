// A UDP forwarder on 127.0.0.1 that holds every packet for a fixed time in each direction, so
// that a loopback benchmark sees the round trip of a real path. One client at a time: the
// first address that sends to it is the client. Packets are kept in order and never dropped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

namespace vesk_bench {

class DelayProxy {
 public:
  using Clock = std::chrono::steady_clock;

  // Forwards to 127.0.0.1:`server_port`, holding each packet `one_way`.
  DelayProxy(std::uint16_t server_port, std::chrono::microseconds one_way) : delay_(one_way) {
    front_ = bound_socket();
    back_ = bound_socket();
    sockaddr_in server = loopback(server_port);
    if (front_ < 0 || back_ < 0 ||
        ::connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      return;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(front_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return;
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~DelayProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (front_ >= 0) ::close(front_);
    if (back_ >= 0) ::close(back_);
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  // 0 when the proxy could not start.
  std::uint16_t port() const { return port_; }

 private:
  struct Held {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int bound_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // A path's worth of packets in flight waits in the proxy, not in these buffers; room for
    // a burst between two turns of the loop.
    const int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in any = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Takes in what is waiting on `fd`, each packet due `delay_` from now.
  void take(int fd, std::deque<Held>& queue, bool from_client) {
    std::uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      if (from_client && !client_known_) {
        client_ = from;
        client_known_ = true;
      }
      queue.push_back({Clock::now() + delay_, std::vector<std::uint8_t>(buf, buf + n)});
    }
  }
  // Sends what is due; false when the socket is full (the rest waits for the next turn).
  bool release(std::deque<Held>& queue, int fd, const sockaddr_in* to) {
    const auto now = Clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      const auto& b = queue.front().bytes;
      const ssize_t n = to ? ::sendto(fd, b.data(), b.size(), 0,
                                      reinterpret_cast<const sockaddr*>(to), sizeof *to)
                           : ::send(fd, b.data(), b.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      queue.pop_front();
    }
    return true;
  }

  void run() {
    std::deque<Held> upstream, downstream;
    while (!stop_) {
      take(front_, upstream, true);
      take(back_, downstream, false);
      release(upstream, back_, nullptr);
      if (client_known_) release(downstream, front_, &client_);
      // Sleep until a packet arrives or the next one is due (at most 50 ms: the stop flag), to
      // the microsecond: a coarser wake-up would add jitter the path does not have.
      auto next = Clock::now() + std::chrono::milliseconds(50);
      if (!upstream.empty()) next = std::min(next, upstream.front().due);
      if (!downstream.empty()) next = std::min(next, downstream.front().due);
      const auto wait =
          std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(next - Clock::now()));
      const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                             static_cast<long>(wait.count() % 1'000'000'000)};
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      ::ppoll(fds, 2, &timeout, nullptr);
    }
  }

  const std::chrono::microseconds delay_;
  int front_ = -1, back_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in client_{};
  bool client_known_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vesk_bench
