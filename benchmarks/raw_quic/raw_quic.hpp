// A bare ngtcp2 + GnuTLS client and server over plain UDP sockets and ppoll(), used the way
// ngtcp2's example programs use them and with no layer of ours in between: the baseline the
// QUIC benchmarks divide by, measured in the same run on the same machine.
//
// The server runs in a forked child process (like vesk-test-server), echoes datagrams and
// reads uni streams to their end. The client is single-threaded and blocking.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesk_bench::raw {

class ReceiveBatch;

std::uint64_t now_ns();

// Batched UDP I/O: GSO (UDP_SEGMENT) when sending, one send per send quantum; recvmmsg with
// GRO and a larger receive buffer when receiving. Off: one sendto/recvfrom per packet, the plain
// baseline.
struct Options {
  bool batching = false;
};

// One QUIC connection on a socket it does not own (the server's sockets are shared).
struct Conn {
  Conn(int fd, const sockaddr_storage& local, socklen_t local_len, const sockaddr_storage& remote,
       socklen_t remote_len, Options options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Feeds one received packet; false when the connection is over.
  bool read(const std::uint8_t* data, std::size_t len);
  // Writes what ngtcp2 has to send (datagrams first, then the stream); false when over.
  bool write();
  // Handles a due timer; false when over.
  bool expire();
  std::uint64_t expiry() const { return ngtcp2_conn_get_expiry(conn); }
  // Sends CONNECTION_CLOSE (no error) and marks the connection over.
  void close();

  int fd;
  sockaddr_storage local{}, remote{};
  socklen_t local_len, remote_len;
  Options options;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  bool handshake_done = false;
  bool over = false;

  std::deque<std::vector<std::uint8_t>> rx_dgrams, tx_dgrams;
  bool echo = false;  // server: every received datagram goes back

  // One uni stream of `stream_total` bytes taken from a constant block (so ngtcp2 may keep
  // pointing at them until they are acknowledged).
  std::int64_t stream_id = -1;
  std::uint64_t stream_total = 0, stream_written = 0;
  bool stream_fin_sent = false, stream_blocked = false, stream_acked = false;

  // Server: the connection ids it issued, to route packets (kept by the server).
  std::function<void(const ngtcp2_cid&)> on_new_cid;

  std::vector<std::uint8_t> buf;
  std::uint64_t packets_sent = 0, send_calls = 0;
  std::size_t largest_send = 0;  // packets in the largest single send

 private:
  bool send_batch(const std::uint8_t* data, std::size_t len, std::size_t segment);
  bool gso_refused_ = false;
};

// A server in a forked child. Its CPU time is read from /proc.
class Server {
 public:
  // Binds 127.0.0.1 on an OS-chosen port, forks, and serves until destroyed.
  static std::unique_ptr<Server> spawn(const std::string& cert_file, const std::string& key_file,
                                       Options options);
  ~Server();
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  Server() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class Client {
 public:
  // Handshakes with 127.0.0.1:port, trusting ca_file for the name "localhost"; nullptr on
  // failure or timeout.
  static std::unique_ptr<Client> connect(std::uint16_t port, const std::string& ca_file,
                                         Options options, std::chrono::milliseconds timeout);
  ~Client();

  void send_datagram(std::span<const std::uint8_t> data);
  std::optional<std::vector<std::uint8_t>> recv_datagram(std::chrono::milliseconds timeout);
  // Sends `total` bytes on a new uni stream and returns once all of them and the end are
  // acknowledged; false on failure or timeout.
  bool send_stream(std::uint64_t total, std::chrono::milliseconds timeout);
  void close();

  // For drivers multiplexing many clients on one thread.
  int fd() const { return fd_; }
  void on_readable();
  void on_expiry();
  std::uint64_t expiry() const { return conn_->expiry(); }
  Conn& conn() { return *conn_; }

 private:
  Client() = default;
  bool run_until(const std::function<bool()>& done, std::uint64_t deadline_ns);
  int fd_ = -1;
  std::unique_ptr<Conn> conn_;
  std::vector<std::uint8_t> rbuf_;    // plain: one packet per recv
  std::unique_ptr<ReceiveBatch> rx_;  // batched: recvmmsg + GRO
};

// CPU time (user + system, all threads) a process has used so far, in seconds, from
// /proc/PID/task/*/schedstat (nanosecond resolution).
double process_cpu_seconds(pid_t pid);

}  // namespace vesk_bench::raw
