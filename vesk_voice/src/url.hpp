// Absolute URLs parsed by the WHATWG URL standard's basic parser (no base URL), as gateway
// addresses are read: tabs and newlines dropped, schemes and hosts lower-cased, IPv4 addresses
// in any of their numeric forms, IPv6 addresses compressed, default ports elided, dot segments
// resolved, components percent-encoded with the standard's sets.
//
// Failures carry the texts "empty host", "invalid international domain name", "invalid port
// number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base" and "URLs more than 4 GB are not supported". Hosts outside
// ASCII are refused as international domain names: the domain-to-ASCII mapping is not built.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk_voice::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username, password;
  std::optional<std::string> host;  // serialized: a domain, "1.2.3.4" or "[::1]"
  std::optional<uint16_t> port;     // absent when it is the scheme's default
  std::string path;                 // "/a/b", or the opaque path of a cannot-be-a-base URL
  std::optional<std::string> query, fragment;

  // The href: scheme ":" ["//" userinfo host port] path ["?" query] ["#" fragment].
  std::string serialize() const;
};

// The reason text on failure.
[[nodiscard]] std::expected<Url, std::string> parse(std::string_view input);

}  // namespace vesk_voice::url
