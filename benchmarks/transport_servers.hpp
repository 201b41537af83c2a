// The servers the transport benchmarks measure against, each started once per process: the
// test server, and the bare ngtcp2 server (raw_quic/) presenting the same certificate and
// key, with one packet per system call or batched. A server that does not start ends the
// benchmark with a message.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../testing/voice_server/fixture/vesk_testing/test_server.hpp"
#include "raw_quic/raw_quic.hpp"

namespace vesk_bench {

// Starts `server` with `args`, or exits.
inline vesk_testing::TestServer& start_or_exit(vesk_testing::TestServer& server,
                                               std::vector<std::string> args) {
  if (!server.start(std::move(args))) {
    std::fprintf(stderr, "cannot start vesk-test-server: %s\n", server.error().c_str());
    std::exit(1);
  }
  return server;
}

// The test server with its key written out, for the baseline to present.
inline vesk_testing::TestServer& transport_server() {
  static vesk_testing::TestServer s;
  static vesk_testing::TestServer& started =
      start_or_exit(s, {"--record-limit", "0", "--write-key", "{dir}/key.pem"});
  return started;
}

inline raw::Server& spawn_raw_or_exit(std::unique_ptr<raw::Server>& s, raw::Options options) {
  s = raw::Server::spawn(transport_server().cert_path(), transport_server().dir() + "/key.pem",
                         options);
  if (!s) {
    std::fprintf(stderr, "cannot start the raw ngtcp2 server\n");
    std::exit(1);
  }
  return *s;
}

// One packet per system call, as ngtcp2's example server reads and writes.
inline raw::Server& raw_server() {
  static std::unique_ptr<raw::Server> s;
  static raw::Server& started = spawn_raw_or_exit(s, {});
  return started;
}

// recvmmsg and GSO, as the test server does by default.
inline raw::Server& raw_server_batched() {
  static std::unique_ptr<raw::Server> s;
  static raw::Server& started = spawn_raw_or_exit(s, {.batching = true});
  return started;
}

}  // namespace vesk_bench
