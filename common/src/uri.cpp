#include <cctype>
#include <ruvo_common/uri.hpp>

namespace ruvo_common::uri {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The cast to unsigned char keeps std::isxdigit defined for bytes above 0x7F, which are negative
// when char is signed.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Whether every character of s is unreserved, a sub-delimiter, one of `extra`, or a
// well-formed percent escape.
bool all_of_class(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two hex digits after the '%'. In "a%2" (size 3), i is 1 and i + 2 is 3, so
      // it fails; "%41" passes.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    // Callers widen the allowed set through extra, e.g. ":@/" for paths, ":" for userinfo and ""
    // for plain host names.
    if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool valid_ip_literal(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == 'v' ||
      s[0] == 'V') {  // IPvFuture: "v" HEXDIG+ "." ( unreserved / sub-delims / ":" )+
    std::size_t dot = s.find('.');
    // dot < 2 demands at least one hex digit after the 'v', and the last test demands a non-empty
    // tail. So "v.x" and "v1." fail while "v1.x" passes.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= s.size()) return false;
    for (std::size_t i = 1; i < dot; ++i) {
      if (!is_hex(s[i])) return false;
    }
    return all_of_class(s.substr(dot + 1), ":") && s.find('%') == std::string_view::npos;
  }
  // IPv6: hex groups, colons, an optional dotted IPv4 tail; at most one "::".
  int colons = 0;
  for (char c : s) {
    if (c == ':') {
      ++colons;
    } else if (!is_hex(c) && c != '.') {
      return false;
    }
  }
  // Only the characters, the colon count and the number of "::" are checked, not group lengths;
  // "::1" has the minimum of two colons.
  if (colons < 2 || colons > 7) return false;
  std::size_t dbl = s.find("::");
  // The second search starts one past the first match, so ":::" is rejected as holding two
  // overlapping "::".
  if (dbl != std::string_view::npos && s.find("::", dbl + 1) != std::string_view::npos) {
    return false;
  }
  return true;
}

}  // namespace

std::optional<Uri> Uri::parse(std::string_view text) {
  Uri uri;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    uri.scheme_.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(colon + 1);
  // Only URIs with an authority are accepted; "mailto:a@b" fails here.
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  // The fragment is cut first, so a '?' inside it stays part of the fragment instead of starting a
  // query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (!all_of_class(fragment, ":@/?")) return std::nullopt;
    uri.fragment_ = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    if (!all_of_class(query, ":@/?")) return std::nullopt;
    uri.query_ = std::string(query);
    rest = rest.substr(0, q);
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // The path keeps its leading '/'. With no slash it is empty and the whole remainder is the
  // authority.
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!all_of_class(path, ":@/")) return std::nullopt;
  uri.path_ = std::string(path);
  uri.authority_ = std::string(authority);

  std::string_view host_port = authority;
  // rfind takes the last '@', so the host part that follows never contains an '@'.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!all_of_class(authority.substr(0, at), ":")) return std::nullopt;
    host_port = authority.substr(at + 1);
  }
  std::string_view host, port;
  bool has_port = false;
  if (!host_port.empty() && host_port[0] == '[') {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // host excludes the brackets and is what gets stored in host_; ip_literal_ records that
    // brackets were used.
    host = host_port.substr(1, close - 1);
    if (!valid_ip_literal(host)) return std::nullopt;
    uri.ip_literal_ = true;
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    // The last ':' splits off the port. So "h:1:2" leaves host "h:1", which then fails because ':'
    // is not allowed in a plain host.
    std::size_t pc = host_port.rfind(':');
    host = host_port.substr(0, pc);
    if (pc != std::string_view::npos) {
      has_port = true;
      port = host_port.substr(pc + 1);
    }
    if (host.empty() || !all_of_class(host, "")) return std::nullopt;
  }
  if (has_port) {
    // At most five digits keeps n below 100000, so the uint32 cannot overflow before the 65535
    // check. "h:" and "h:65536" both fail.
    if (port.empty() || port.size() > 5) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n > 65535) return std::nullopt;
    uri.port_ = static_cast<std::uint16_t>(n);
  }
  uri.host_ = std::string(host);
  return uri;
}

std::optional<Uri> Uri::parse_https(std::string_view text) {
  auto uri = parse(text);
  if (!uri || uri->scheme_ != "https") return std::nullopt;
  return uri;
}

std::uint16_t Uri::port_or_default() const {
  if (port_) return *port_;
  if (scheme_ == "https") return 443;
  if (scheme_ == "http") return 80;
  return 0;
}

std::string Uri::path_and_query() const {
  std::string out = path_.empty() ? "/" : path_;
  if (query_) out += "?" + *query_;
  return out;
}

std::string Uri::to_string() const {
  // Built from the raw authority string, so userinfo, brackets and the port text reappear as
  // written.
  std::string out = scheme_ + "://" + authority_ + path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

}  // namespace ruvo_common::uri
