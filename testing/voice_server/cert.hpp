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
// usable as its own trust anchor. Valid from an hour ago for 13 days: browsers that pin a
// certificate by its hash take none valid for longer than 14 days.
[[nodiscard]] std::expected<CertPair, std::string> generate_certificate(
    const std::vector<std::string>& names);

// Lower-case hex SHA-256 of the first certificate's DER in `pem`.
[[nodiscard]] std::expected<std::string, std::string> certificate_sha256(const std::string& pem);

}  // namespace vesk_test_server
