// Uri: an absolute URI with an authority (RFC 3986): scheme "://" [userinfo "@"] host
// [":" port] path ["?" query] ["#" fragment]. The host must not be empty; the port, when
// written, must be 0 to 65535. Server addresses from tokens, gateways and connect calls are
// read through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ruvo_common::uri {

class Uri {
 public:
  // None when the text is not such a URI.
  static std::optional<Uri> parse(std::string_view text);
  // As parse, and the scheme must be https.
  static std::optional<Uri> parse_https(std::string_view text);

  // Lower case, e.g. "https".
  const std::string& scheme() const { return scheme_; }
  // As written; an IP literal without its brackets ("::1").
  const std::string& host() const { return host_; }
  bool host_is_ip_literal() const { return ip_literal_; }
  std::optional<std::uint16_t> port() const { return port_; }
  // The written port, else 443 for https and 80 for http (0 for other schemes).
  std::uint16_t port_or_default() const;
  // "" or starting with "/".
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The authority as written: [userinfo "@"] host [":" port].
  const std::string& authority() const { return authority_; }
  // The path ("/" when empty) and "?query", as a request target.
  std::string path_and_query() const;
  // The whole URI, scheme in lower case.
  std::string to_string() const;

  friend bool operator==(const Uri&, const Uri&) = default;

 private:
  std::string scheme_;
  std::string authority_;
  std::string host_;
  bool ip_literal_ = false;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace ruvo_common::uri
