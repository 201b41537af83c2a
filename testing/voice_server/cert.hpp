// A certificate generated in-process for the loopback server.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace vesk_test_server {

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed ECDSA P-256 certificate valid for `names` (DNS names or IP address literals),
// usable as its own trust anchor.
std::expected<CertPair, std::string> generate_certificate(const std::vector<std::string>& names);

}  // namespace vesk_test_server
