// The process-wide HTTP client shared by every room of every connection pool, so that they
// share its connections. initialize_http_client builds it (replacing an earlier one, whose
// copies stay usable); http_client hands out copies of it.
#pragma once

#include <expected>
#include <optional>
#include <ruvo_common/http/client.hpp>
#include <ruvo_common/http/error.hpp>
#include <ruvo_common/http/proxy.hpp>
#include <string>
#include <string_view>

namespace ruvo_common::http {

struct HttpClientOptions {
  std::optional<std::string> proxy{};                // a proxy URL used for every request
  std::optional<bool> allow_invalid_certificates{};  // absent counts as false
  std::optional<bool> allow_invalid_hostnames{};     // absent counts as false
};

// The configuration initialize_http_client builds from: the settings' proxy when it reads
// as a proxy URL (otherwise logged at ERROR and dropped), else the proxies named by the
// environment (see http/proxy.hpp), read through `env`.
ClientConfig client_config(const HttpClientOptions& settings, std::string_view user_agent,
                           const EnvLookup& env = process_env);

// Builds a client and stores it in place of the shared one; on failure nothing is stored.
[[nodiscard]] std::expected<void, Error> initialize_http_client(HttpClientOptions settings,
                                                                std::string_view user_agent);

// A copy of the shared client; none before the first successful initialize_http_client.
std::optional<HttpClient> http_client();

}  // namespace ruvo_common::http
