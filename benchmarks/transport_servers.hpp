// The servers the transport benchmarks measure against, each started once per process: the
// test server, and the bare ngtcp2 server (raw_quic/) presenting the same certificate and
// key. A server that does not start ends the benchmark with a message.
#pragma once

#include <cstdio>
#include <cstdlib>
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

inline raw::Server& raw_server() {
  static auto s =
      raw::Server::spawn(transport_server().cert_path(), transport_server().dir() + "/key.pem", {});
  if (!s) {
    std::fprintf(stderr, "cannot start the raw ngtcp2 server\n");
    std::exit(1);
  }
  return *s;
}

}  // namespace vesk_bench
