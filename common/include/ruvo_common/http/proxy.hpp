// Proxy selection of the HTTP client. A proxy given in the settings applies to every
// request; otherwise the environment decides, read once when a client is built:
//
//   http URLs    http_proxy, then HTTP_PROXY, then all_proxy, then ALL_PROXY
//   https URLs   https_proxy, then HTTPS_PROXY, then all_proxy, then ALL_PROXY
//   bypass       no_proxy, then NO_PROXY
//
// The first variable set to a non-empty value wins; a value that is no proxy URL is logged
// at ERROR and skipped. HTTP_PROXY is not read when REQUEST_METHOD is set: under CGI a
// client's "Proxy:" request header arrives as HTTP_PROXY and must not redirect our traffic.
//
// The bypass list holds entries separated by commas (white space around them ignored):
// "*" (every host), a host name (matches itself and its subdomains; a leading "." or "*."
// is ignored), an IPv4 or IPv6 address (brackets allowed) or a CIDR range such as
// 10.0.0.0/8. Names match case-insensitively; ports in entries are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ruvo_common/http/error.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_common::http {

// Reads an environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// Reads `text` as a proxy URL (schemes http, https, socks4, socks4a, socks5, socks5h; no
// scheme means http) and returns it in the normalized form libcurl takes. InvalidProxy
// when it cannot be read.
[[nodiscard]] std::expected<std::string, Error> parse_proxy_url(std::string_view text);

// `text` with the user information of its authority (between "http://" and the '@' before
// the host) replaced by "***", for logs of any URL that may carry credentials (proxy
// settings, the gateway URL); the host, path and query stay as they are. When no host ends
// the authority (a password holding a raw '/', '?', '#' or '@'), everything up to the last
// '@' is masked, so credentials stay hidden even when the text does not parse as a URL.
std::string redact_credentials(std::string_view text);

// The bypass list of NO_PROXY.
class NoProxy {
 public:
  static NoProxy parse(std::string_view list);
  // `host` as a URL gives it: a name, an IPv4 address or a bracketed IPv6 address.
  bool matches(std::string_view host) const;
  bool empty() const { return !any_ && entries_.empty(); }

 private:
  struct Entry {
    std::string domain;  // lower case, without leading dots; empty for an address
    std::array<std::uint8_t, 16> address{};  // IPv4 addresses mapped into IPv6
    unsigned prefix_bits = 0;                // of `address`
  };
  bool any_ = false;
  std::vector<Entry> entries_;
};

struct ProxyRules {
  std::optional<std::string> http;   // normalized proxy URL for http URLs
  std::optional<std::string> https;  // normalized proxy URL for https URLs
  NoProxy no_proxy;

  static ProxyRules from_env(const EnvLookup& lookup);

  // The proxy for a request to `scheme` ("http" or "https", lower case) and `host`; none
  // means a direct connection.
  std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host) const;
};

}  // namespace ruvo_common::http
