// Versions from the server and from tokens: any text either fails with its error or parses to
// a version that prints as exactly that text.
#include <cstdint>
#include <ruvo_common/semver.hpp>
#include <string_view>

#include "check.hpp"

using ruvo_common::fuzz::check;
using ruvo_common::semver::Version;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = Version::parse(text);
  if (!v) {
    check(!v.error().text().empty());
    return 0;
  }
  check(v->to_string() == text);
  return 0;
}
