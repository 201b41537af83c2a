#include <ruvo_common/http/shared_client.hpp>
#include <ruvo_common/log.hpp>
#include <shared_mutex>

namespace ruvo_common::http {
namespace {

constexpr std::string_view kLogTarget = "ruvo_common::http";

struct SharedClient {
  std::shared_mutex lock;
  std::optional<HttpClient> client;
};

// HTTP_CLIENT: starts empty, filled by the first successful initialize_http_client, never
// emptied. The lock is held only to store or copy the handle.
SharedClient& HTTP_CLIENT() {
  static SharedClient instance;
  return instance;
}

}  // namespace

ClientConfig client_config(const HttpClientOptions& settings, std::string_view user_agent,
                           const EnvLookup& env) {
  ClientConfig config;
  config.user_agent = std::string(user_agent);
  config.allow_invalid_certificates = settings.allow_invalid_certificates.value_or(false);
  config.allow_invalid_hostnames = settings.allow_invalid_hostnames.value_or(false);
  if (settings.proxy) {
    if (auto proxy = parse_proxy_url(*settings.proxy)) {
      config.proxy = std::move(*proxy);
      return config;
    } else {
      // Credentials in the text are masked: log lines must not carry secrets.
      log::error(kLogTarget, "ignoring invalid value for http_client.proxy ({}); {}",
                 redact_credentials(*settings.proxy), debug_string(proxy.error()));
    }
  }
  config.env_proxies = ProxyRules::from_env(env);
  return config;
}

[[nodiscard]] std::expected<void, Error> initialize_http_client(HttpClientOptions settings,
                                                                std::string_view user_agent) {
  auto client = HttpClient::build(client_config(settings, user_agent));
  if (!client) return std::unexpected(std::move(client.error()));
  std::optional<HttpClient> previous;
  {
    auto& shared = HTTP_CLIENT();
    std::unique_lock lock(shared.lock);
    previous = std::exchange(shared.client, std::move(*client));
  }
  // `previous` is released here, outside the lock; its copies keep it alive.
  return {};
}

std::optional<HttpClient> http_client() {
  auto& shared = HTTP_CLIENT();
  std::shared_lock lock(shared.lock);
  return shared.client;
}

}  // namespace ruvo_common::http
