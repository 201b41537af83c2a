/*
 * Parses and prints semantic versions MAJOR.MINOR.PATCH, with an optional pre-release after '-'
 * and build metadata after '+', rejecting leading zeros in numbers and in numeric pre-release
 * identifiers.
 */
#include <fmt/format.h>

#include <ruvo_common/semver.hpp>

namespace ruvo_common::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

VersionError invalid(std::string_view text, std::string_view why) {
  return VersionError(VersionErrorKind::Invalid,
                      fmt::format("invalid semantic version `{}`: {}", text, why));
}

// A numeric part without leading zeros that fits 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Overflow guard: v * 10 + d fits in 64 bits exactly when v <= (UINT64_MAX - d) / 10, checked
    // before the multiply.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Dot-separated non-empty identifiers; numeric ones (pre-release only) without leading zeros.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      all_digits = all_digits && is_digit(c);
    }
    // Build metadata passes false here, so an identifier such as "007" is allowed there but
    // rejected in a pre-release.
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::expected<Version, VersionError> Version::parse(std::string_view text) {
  Version v;
  std::string_view rest = text;
  // Build metadata is cut off first at the first '+', so a '-' inside it stays there:
  // "1.2.3-rc.1+b-7" yields build "b-7", then pre-release "rc.1".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    if (!valid_identifiers(build, false))
      return std::unexpected(invalid(text, "bad build metadata"));
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::unexpected(invalid(text, "bad pre-release"));
    v.pre = std::string(pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? rest.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) {
      return std::unexpected(invalid(text, "expected MAJOR.MINOR.PATCH"));
    }
    if (!parse_number(rest.substr(0, dot), *parts[i])) {
      return std::unexpected(invalid(text, "bad version number"));
    }
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

std::string Version::to_string() const {
  // Rebuilds the text in the order parse split it; an empty pre or build adds no separator.
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace ruvo_common::semver
