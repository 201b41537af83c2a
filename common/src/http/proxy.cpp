/*
 * Checks and normalizes proxy URLs with libcurl's URL parser, masks credentials in URLs before
 * they are logged, and decides for each request host whether a proxy applies. ProxyRules::from_env
 * reads the usual proxy variables through a lookup function. It validates each candidate with
 * parse_proxy_url and logs rejected ones with their credentials redacted. NoProxy::parse turns a
 * comma-separated list into a wildcard flag plus address-range, exact-address and domain entries,
 * and NoProxy::matches tests a host against them. proxy_for picks the proxy by scheme and returns
 * none when no_proxy matches.
 */
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ruvo_common/http/proxy.hpp>
#include <ruvo_common/log.hpp>

#include "http/curl.hpp"

namespace ruvo_common::http {
namespace {

constexpr std::string_view kLogTarget = "ruvo_common::http";

// Space, every byte below it, and DEL count; bytes above 0x7f do not.
bool has_space_or_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}

// Lowercases ASCII only, whatever the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An IPv4 or IPv6 address (IPv6 optionally in brackets) as 16 bytes, IPv4 mapped into
// ::ffff:0:0/96; the second value is 96 for IPv4 so prefix lengths can be shifted.
std::optional<std::pair<std::array<std::uint8_t, 16>, unsigned>> parse_address(
    std::string_view text) {
  // Brackets are stripped only when both are present.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  std::array<std::uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return std::pair{out, 96u};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return std::pair{out, 0u};
  }
  return std::nullopt;
}

bool prefix_equal(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                  unsigned bits) {
  // With bits 20, two whole bytes are compared, then byte 2 under mask 0xf0. With bits 128, rest
  // is 0, so the index 16 is never read.
  unsigned whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// The first of `names` set to a non-empty value that reads as a proxy URL.
std::optional<std::string> first_proxy(const EnvLookup& lookup,
                                       std::initializer_list<std::string_view> names) {
  // Earlier names win. Empty values are skipped silently; invalid ones are logged and skipped, so
  // a later name can still supply the proxy.
  for (auto name : names) {
    auto value = lookup(name);
    if (!value || value->empty()) continue;
    auto parsed = parse_proxy_url(*value);
    if (parsed) return *parsed;
    log::error(kLogTarget, "ignoring invalid value for {} ({}); {}", name,
               redact_credentials(*value), debug_string(parsed.error()));
  }
  return std::nullopt;
}

// Whether `text` reads as an authority's host with an optional port: a bracketed IPv6
// address or a name of URL host characters, then ':' and digits.
bool is_host_and_port(std::string_view text) {
  // Inside brackets anything is accepted: "[::1]" is true, while "[::1]:" is false because its
  // port is empty.
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    auto rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    port = rest.substr(1);
  } else {
    // The first colon splits host from port, so "a:b:c" has port "b:c", which fails the digit
    // test.
    auto colon = text.find(':');
    auto host = text.substr(0, colon);
    if (host.empty()) return false;
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) &&
          std::string_view("-._~!$&'()*+,;=%").find(c) == std::string_view::npos) {
        return false;
      }
    }
    if (colon == std::string_view::npos) return true;
    port = text.substr(colon + 1);
  }
  return !port.empty() && std::all_of(port.begin(), port.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // The value is copied out at once, not kept as getenv's pointer.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

[[nodiscard]] std::expected<std::string, Error> parse_proxy_url(std::string_view text) {
  if (text.empty()) return std::unexpected(make_error(ErrorKind::InvalidProxy, "empty"));
  if (has_space_or_control(text)) {
    return std::unexpected(
        make_error(ErrorKind::InvalidProxy, "contains white space or control characters"));
  }
  std::string candidate(text);
  if (candidate.find("://") == std::string::npos) candidate = "http://" + candidate;

  curl::ensure_global();
  curl::UrlHandle url(curl_url());
  if (!url) return std::unexpected(make_error(ErrorKind::InvalidProxy, "out of memory"));
  // CURLU_NON_SUPPORT_SCHEME lets libcurl parse any scheme, so the allow-list below decides and
  // gives its own error.
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, candidate.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return std::unexpected(make_error(ErrorKind::InvalidProxy, curl_url_strerror(rc)));
  }
  // A missing scheme reads as "", which is not in the list.
  auto scheme = lower(curl::url_part(url.get(), CURLUPART_SCHEME).value_or(""));
  static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                                  "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
    return std::unexpected(
        make_error(ErrorKind::InvalidProxy, fmt::format("unsupported proxy scheme `{}`", scheme)));
  }
  auto host = curl::url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) {
    return std::unexpected(make_error(ErrorKind::InvalidProxy, "no host"));
  }
  auto normalized = curl::url_part(url.get(), CURLUPART_URL);
  if (!normalized) return std::unexpected(make_error(ErrorKind::InvalidProxy, "unreadable"));
  // Returns libcurl's re-rendered URL, not the input text.
  return *normalized;
}

// The prefix is skipped only when it looks like a scheme: a letter, then letters, digits, '+', '-'
// or '.'.
std::string redact_credentials(std::string_view text) {
  std::size_t start = 0;
  if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    auto scheme = text.substr(0, scheme_end);
    bool is_scheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) {
      is_scheme = is_scheme &&
                  (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (is_scheme) start = scheme_end + 3;
  }
  // The authority ends at the path, the query or the fragment; its user information ends at
  // its last '@'. What follows (a query such as "?mail=a@b.example") is no credential.
  auto end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  auto authority = text.substr(start, end - start);
  auto at = authority.rfind('@');
  if (is_host_and_port(at == std::string_view::npos ? authority : authority.substr(at + 1))) {
    // With no '@' and a readable host, there is nothing to hide.
    if (at == std::string_view::npos) return std::string(text);
    at += start;
  } else {
    // No host where the authority ends: a password with a raw '/', '?', '#' or '@' cut it
    // short, so everything up to the last '@' may be credentials.
    at = text.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(text);
  }
  std::string out(text.substr(0, start));
  out += "***";
  out += text.substr(at);
  return out;
}

NoProxy NoProxy::parse(std::string_view list) {
  NoProxy result;
  // Items are split on commas and trimmed; empty items are skipped, and "*" makes every host
  // match.
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "*") {
      result.any_ = true;
      continue;
    }
    Entry entry;
    auto slash = item.find('/');
    if (slash != std::string_view::npos) {
      auto address = parse_address(item.substr(0, slash));
      auto bits_text = item.substr(slash + 1);
      unsigned bits = 0;
      bool ok = address && !bits_text.empty() && bits_text.size() <= 3 &&
                std::all_of(bits_text.begin(), bits_text.end(),
                            [](char c) { return c >= '0' && c <= '9'; });
      if (ok) {
        for (char c : bits_text) bits = bits * 10 + static_cast<unsigned>(c - '0');
        bits += address->second;
        ok = bits <= 128;
      }
      if (!ok) continue;  // not a range we can read: it can match nothing
      entry.address = address->first;
      entry.prefix_bits = bits;
      result.entries_.push_back(std::move(entry));
      continue;
    }
    // Ports are ignored: "[v6]:port", "v4:port", "name:port" (several colons is bare IPv6).
    if (item.starts_with('[')) {
      if (auto close = item.find(']'); close != std::string_view::npos) {
        item = item.substr(0, close + 1);
      }
    } else if (auto colon = item.find(':'); colon != std::string_view::npos &&
                                            item.find(':', colon + 1) == std::string_view::npos) {
      item = item.substr(0, colon);
    }
    if (auto address = parse_address(item)) {
      entry.address = address->first;
      // A plain address must match all 128 bits.
      entry.prefix_bits = 128;
      result.entries_.push_back(std::move(entry));
      continue;
    }
    // A host name, perhaps with a leading wildcard or dot.
    if (item.starts_with("*.")) item.remove_prefix(2);
    while (item.starts_with('.')) item.remove_prefix(1);
    while (item.ends_with('.')) item.remove_suffix(1);
    // "*.example.com", ".example.com" and "example.com." all reduce to "example.com"; an item that
    // reduces to nothing is dropped.
    if (item.empty()) continue;
    entry.domain = lower(item);
    result.entries_.push_back(std::move(entry));
  }
  return result;
}

bool NoProxy::matches(std::string_view host) const {
  if (any_) return true;
  // Without the wildcard and with no entries, nothing can match, so the host is not parsed.
  if (entries_.empty()) return false;
  auto address = parse_address(host);
  std::string name;
  if (!address) {
    // Names are normalized the way entries were stored: lowercase, no trailing dots.
    name = lower(host);
    while (name.ends_with('.')) name.pop_back();
  }
  for (const auto& entry : entries_) {
    if (entry.domain.empty()) {
      if (address && prefix_equal(entry.address, address->first, entry.prefix_bits)) return true;
    } else if (!address) {
      if (name == entry.domain) return true;
      // The match must be the whole name or end on a label boundary: "api.example.com" matches
      // "example.com", "badexample.com" does not.
      if (name.size() > entry.domain.size() && name.ends_with(entry.domain) &&
          name[name.size() - entry.domain.size() - 1] == '.') {
        return true;
      }
    }
  }
  return false;
}

ProxyRules ProxyRules::from_env(const EnvLookup& lookup) {
  ProxyRules rules;
  // A set REQUEST_METHOD means CGI, where HTTP_PROXY can come from a request's Proxy header, so
  // only lowercase http_proxy is read for HTTP.
  bool cgi = lookup("REQUEST_METHOD").has_value();
  if (cgi) {
    rules.http = first_proxy(lookup, {"http_proxy", "all_proxy", "ALL_PROXY"});
  } else {
    rules.http = first_proxy(lookup, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  }
  rules.https = first_proxy(lookup, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  // The first non-empty variable wins, even if its list parses to no entries.
  for (auto name : {"no_proxy", "NO_PROXY"}) {
    auto value = lookup(name);
    if (value && !value->empty()) {
      rules.no_proxy = NoProxy::parse(*value);
      break;
    }
  }
  return rules;
}

std::optional<std::string> ProxyRules::proxy_for(std::string_view scheme,
                                                 std::string_view host) const {
  // Any scheme other than exactly "https" uses the HTTP proxy.
  const auto& proxy = scheme == "https" ? https : http;
  if (!proxy || no_proxy.matches(host)) return std::nullopt;
  return proxy;
}

}  // namespace ruvo_common::http
