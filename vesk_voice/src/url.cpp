/*
 * Parses an absolute URL into a Url and writes it back out. parse trims the input, drops tabs and
 * newlines, and reads the scheme. It then cuts the fragment and the query off the end. Next it
 * chooses between an opaque path, an authority-less file URL and an authority. An authority splits
 * into userinfo, host and port. parse_host sends bracketed hosts to parse_ipv6 and numeric-ending
 * domains to parse_ipv4, and it percent-encodes opaque hosts. parse_path resolves dot segments.
 * encode and decode apply the standard's percent-encode sets, and Url::serialize joins the parts
 * again.
 */
#include "url.hpp"

#include <array>
#include <limits>
#include <vector>

namespace vesk_voice::url {
namespace {

using Result = std::expected<Url, std::string>;

// Turns a literal reason into the unexpected value the parsers return.
std::unexpected<std::string> fail(const char* reason) {
  return std::unexpected<std::string>(std::string(reason));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only meaningful after is_hex: OR with 0x20 lower-cases a letter, e.g. 'B' (0x42) becomes 'b'
// (0x62), and 'b' - 'a' + 10 = 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

// These schemes plus "file" are the special schemes; their default port is dropped in parse.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

// The percent-encode sets of the standard, each a superset of the one before.
enum class Set { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Works through the sets from smallest to largest, adding characters at each step. Bytes below
// 0x20 and above 0x7E are in every set. For example, '?' is outside the query set but inside the
// path set, and '/' is only in the userinfo set.
bool in_set(unsigned char b, Set set) {
  if (b < 0x20 || b > 0x7E) return true;
  if (set == Set::kC0) return false;
  if (set == Set::kFragment) return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
  if (b == ' ' || b == '"' || b == '#' || b == '<' || b == '>') return true;
  if (set == Set::kQuery) return false;
  if (set == Set::kSpecialQuery) return b == '\'';
  if (b == '?' || b == '`' || b == '{' || b == '}') return true;
  if (set == Set::kPath) return false;
  return b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') ||
         b == '|';
}

// Each byte in the set becomes '%' and two upper-case hex digits, e.g. a space (0x20) becomes
// "%20". A multi-byte UTF-8 character is encoded byte by byte, into several triples.
std::string encode(std::string_view s, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : s) {
    if (in_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// Only '%' followed by two hex digits is decoded; "%zz", "%4" and a lone '%' are copied as they
// stand.
std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x-hex or 0-octal; nullopt when it is not a number.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // The clamp stops the value from wrapping around on long digit strings. It stays at least as
    // large as every limit in parse_ipv4, so such inputs still fail there.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;  // beyond any valid address
  }
  return value;
}

// Always returns at least one part: "" gives {""} and "a..b" gives {"a", "", "b"}.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// One trailing dot is ignored, so "1.2." looks at "2". "example.123" and "a.0x1f" end in a number,
// but "a.0xg" does not. A name that ends in a number is then parsed as IPv4.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         ipv4_number(last).has_value();
}

[[nodiscard]] std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // With n parts (from 1 to 4), the last part may not reach 256^(5 - n): 2^32 for one part, 256
  // for four.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Fills the 16-bit pieces from left to right. compress records the piece index just after "::".
// When input ends, the pieces after that point move to the end of the array. A dotted IPv4 tail
// fills the last two pieces.
[[nodiscard]] std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0, p = 0;
  std::optional<size_t> compress;
  auto at = [&](size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto bad = [] { return fail("invalid IPv6 address"); };
  // A leading colon is only valid as "::"; a single ':' at the start fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return bad();
    // An empty piece between colons is the "::"; only one is allowed per address.
    if (in[p] == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // Reads at most four hex digits, so "12345" leaves '5' and fails at the check below.
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    // A '.' means the digits just read began an IPv4 tail. The parser steps back over them and
    // reads four decimal parts, each 0 to 255 with no leading zero, packing two parts into each
    // piece. "piece > 6" makes sure two pieces are still free.
    if (at(p) == '.') {
      if (length == 0 || piece > 6) return bad();
      p -= length;
      int seen = 0;
      while (p < in.size()) {
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (!is_digit(at(p))) return bad();
        int part = -1;
        while (is_digit(at(p))) {
          int d = in[p] - '0';
          // A part that began with '0' may not continue, so "01" fails.
          if (part == 0) return bad();
          part = part < 0 ? d : part * 10 + d;
          if (part > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    }
    // A colon must be followed by more input, so a trailing single ':' fails; any other character
    // after a piece fails too.
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return bad();
    } else if (p < in.size()) {
      return bad();
    }
    // An unchecked ++piece here is bounded by the piece == 8 check at the top of the loop.
    address[piece++] = static_cast<uint16_t>(value);
  }
  // Moves the pieces after "::" to the end of the array. For "1::2", the pieces are [1, 2, 0, …]
  // with compress = 1 and piece = 2, giving one swap of address[7] and address[1]: [1, 0, 0, 0, 0,
  // 0, 0, 2].
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // The longest run of two or more zero pieces (the first of equals) becomes "::".
  size_t best = 8, best_len = 1;
  // best_len starts at 1, so only runs of two or more zeros qualify, and the strict ">" keeps the
  // first of equal runs.
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  // At the chosen run, "::" is written at the start, or a single ':' after the colon the previous
  // piece already added. So [1, 0, …, 0, 2] becomes "[1::2]", a run at the end gives "1::", and
  // one at the start gives "::1".
  for (size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string h;
    // Hex digits are prepended from the low nibble up, without leading zeros; the h.empty() test
    // makes a zero piece print "0".
    for (uint16_t v = address[i]; v != 0 || h.empty(); v >>= 4) h.insert(h.begin(), kHex[v & 15]);
    out += h;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// The bytes that may not appear in any host; special hosts refuse more (controls, '%', 0x7F)
// below.
bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

// Bracketed text is parsed as IPv6 for any scheme. A non-special scheme gets an opaque host, with
// only controls and non-ASCII bytes encoded. A special scheme gets a domain, which is decoded,
// lower-cased and checked, and becomes an IPv4 address when it ends in a number.
[[nodiscard]] std::expected<std::string, std::string> parse_host(std::string_view in,
                                                                 bool special) {
  if (!in.empty() && in.front() == '[') {
    // A lone "[" also fails here, because its last character is '['. "[]" gives parse_ipv6 an
    // empty text, which fails because no pieces are filled.
    if (in.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (!special) {
    for (unsigned char c : in) {
      if (forbidden_host(c)) return fail("invalid domain character");
    }
    return encode(in, Set::kC0);
  }
  if (in.empty()) return fail("empty host");
  // Decoding comes before the checks, so an encoded forbidden byte such as "%2F" is refused as a
  // '/'.
  std::string domain = decode(in);
  for (char& c : domain) {
    const auto b = static_cast<unsigned char>(c);
    // Any byte of 0x80 or more, raw or decoded, is refused before any other check.
    if (b >= 0x80) return fail("invalid international domain name");
    c = lower(c);
  }
  if (domain.empty()) return fail("empty host");
  for (unsigned char c : domain) {
    if (forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F) {
      return fail("invalid domain character");
    }
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// The dot segment forms, with the encoded dot matched in either case.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a URL with a host: segments split at "/" (and "\" for special schemes), dot
// segments resolved, each segment percent-encoded.
std::string parse_path(std::string_view in, bool special) {
  // For example, "/a/./b/../c" gives a, b, pop b, c, so the result is "/a/c". A final "." or ".."
  // leaves an empty last segment, so "/a/b/.." gives "/a/". A ".." at the root pops nothing.
  if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) in.remove_prefix(1);
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < in.size() && !(in[end] == '/' || (special && in[end] == '\\'))) ++end;
    std::string_view seg = in.substr(start, end - start);
    const bool last = end >= in.size();
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, Set::kPath));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  // An empty list of segments still serializes as "/".
  return out.empty() ? "/" : out;
}

}  // namespace

// The userinfo and "@" are written only when a username or password is present, and ":" only when
// the password is non-empty.
std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

[[nodiscard]] std::expected<Url, std::string> parse(std::string_view raw) {
  // Longer inputs are refused before any copy is made.
  if (raw.size() > std::numeric_limits<uint32_t>::max()) {
    return fail("URLs more than 4 GB are not supported");
  }
  // Leading and trailing C0 controls and spaces go, and every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view in = input;

  Url url;
  size_t colon = 0;
  // Without a base URL, input that does not begin with a letter followed by letters, digits, '+',
  // '-' or '.' up to a ':' cannot be parsed.
  if (in.empty() || !is_alpha(in[0])) return fail("relative URL without a base");
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' ||
                               in[colon] == '-' || in[colon] == '.')) {
    ++colon;
  }
  if (colon >= in.size() || in[colon] != ':') return fail("relative URL without a base");
  for (char c : in.substr(0, colon)) url.scheme += lower(c);
  in.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);

  // The fragment and the query come off the end first.
  if (auto hash = in.find('#'); hash != std::string_view::npos) {
    // The first '#' is cut first, so a '?' inside the fragment stays in the fragment; the query is
    // taken from the first '?' in what remains.
    url.fragment = encode(in.substr(hash + 1), Set::kFragment);
    in = in.substr(0, hash);
  }
  if (auto q = in.find('?'); q != std::string_view::npos) {
    url.query = encode(in.substr(q + 1), special ? Set::kSpecialQuery : Set::kQuery);
    in = in.substr(0, q);
  }

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special && url.scheme != "file") {
    while (!in.empty() && is_slash(in.front())) in.remove_prefix(1);
  } else if (in.size() >= 2 && in[0] == '/' && in[1] == '/') {
    in.remove_prefix(2);
  } else if (url.scheme == "file" && in.size() >= 2 && is_slash(in[0]) && is_slash(in[1])) {
    in.remove_prefix(2);
  } else if (!special) {
    // For example, "mailto:a@b" keeps "a@b" as its path and has no host.
    url.path = encode(in, Set::kC0);  // a cannot-be-a-base URL: an opaque path
    return url;
  } else {
    url.host = "";  // file: with no authority
    url.path = parse_path(in, true);
    return url;
  }

  size_t end = 0;
  while (end < in.size() && !is_slash(in[end])) ++end;
  std::string_view authority = in.substr(0, end);
  std::string_view rest = in.substr(end);
  // The last '@' ends the userinfo, so earlier '@'s stay in it and are encoded as "%40". The
  // username ends at the first ':' in the userinfo.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    auto colon2 = info.find(':');
    url.username = encode(info.substr(0, colon2), Set::kUserinfo);
    if (colon2 != std::string_view::npos) {
      url.password = encode(info.substr(colon2 + 1), Set::kUserinfo);
    }
    authority.remove_prefix(at + 1);
  }
  // The port follows the last ":" outside brackets.
  std::string_view host_text = authority, port_text;
  bool has_port = false;
  // A ':' before the last ']' belongs to an IPv6 literal, so "[::1]:8080" splits into "[::1]" and
  // "8080", while "[::1]" has no port.
  size_t bracket = authority.rfind(']');
  if (auto c = authority.rfind(':');
      c != std::string_view::npos && (bracket == std::string_view::npos || c > bracket)) {
    host_text = authority.substr(0, c);
    port_text = authority.substr(c + 1);
    has_port = true;
  }
  // A file host takes no port. "localhost" in any case becomes the empty host, checked both before
  // and after parsing and lower-casing.
  if (url.scheme == "file") {
    if (has_port) return fail("invalid port number");
    if (host_text.empty() || host_text == "localhost") {
      url.host = "";
    } else {
      auto host = parse_host(host_text, true);
      if (!host) return std::unexpected(host.error());
      url.host = *host == "localhost" ? "" : *host;
    }
    url.path = parse_path(rest, true);
    return url;
  }
  if (special && host_text.empty()) return fail("empty host");
  if (!special && host_text.empty() && (has_port || !url.username.empty())) {
    return fail("empty host");
  }
  auto host = parse_host(host_text, special);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (has_port && !port_text.empty()) {
    uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return fail("invalid port number");
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) return fail("invalid port number");
    }
    if (default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
  }
  url.path = (special || !rest.empty()) ? parse_path(rest, special) : "";
  return url;
}

}  // namespace vesk_voice::url
