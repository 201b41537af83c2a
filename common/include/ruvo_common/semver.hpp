// Version: a semantic version (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional pre-release
// ("-" and dot-separated identifiers) and optional build metadata ("+" and dot-separated
// identifiers). Numeric parts have no leading zeros; identifiers are [0-9A-Za-z-]+. Nothing
// else is accepted: no "v" prefix, no white space, no missing parts.
#pragma once

#include <cstdint>
#include <expected>
#include <ruvo_common/error.hpp>
#include <string>
#include <string_view>

namespace ruvo_common::semver {

enum class VersionErrorKind { Invalid };
// "invalid semantic version `{}`: {}" with the text and what is wrong with it.
using VersionError = BasicError<VersionErrorKind>;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the "-"
  std::string build;  // without the "+"

  [[nodiscard]] static std::expected<Version, VersionError> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const Version&, const Version&) = default;
};

}  // namespace ruvo_common::semver
