// One request as a libcurl easy handle, built on the caller's thread and then owned by the
// worker thread until it ends.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <ruvo_common/http/client.hpp>
#include <string>
#include <vector>

#include "http/curl.hpp"

namespace ruvo_common::http {

class Completion;

// Certificates trusted in addition to the system store, added to every TLS context.
class TrustAnchors {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<const TrustAnchors>, Error> parse(
      const std::string& pem);
  ~TrustAnchors();
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;
  void add_to(SSL_CTX* context) const;

 private:
  TrustAnchors() = default;
  std::vector<X509*> certificates_;
};

struct Transfer {
  std::uint64_t id = 0;
  curl::EasyHandle easy;
  curl::Slist headers;
  std::string request_body;
  std::string response_body;
  std::size_t max_body = 0;
  bool body_too_large = false;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::shared_ptr<Completion> completion;
};

// The libcurl options every transfer of a client shares.
struct TransferSettings {
  const ClientConfig* config = nullptr;
  const TrustAnchors* anchors = nullptr;  // may be null
};

// Checks `request` and builds its easy handle. InvalidUrl, UnsupportedScheme,
// InvalidHeader or Build.
[[nodiscard]] std::expected<std::unique_ptr<Transfer>, Error> make_transfer(
    const TransferSettings& settings, Request request);

// The outcome of a finished transfer.
[[nodiscard]] Result transfer_result(Transfer& transfer, CURLcode code);

}  // namespace ruvo_common::http
