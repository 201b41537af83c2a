// Server addresses from tokens, gateways and connect calls: any text either fails or parses
// to a URI whose text form parses back to the same URI.
#include <cstdint>
#include <ruvo_common/uri.hpp>
#include <string_view>

#include "check.hpp"

using ruvo_common::fuzz::check;
using ruvo_common::uri::Uri;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uri = Uri::parse(text);
  if (!uri) {
    check(!Uri::parse_https(text));
    return 0;
  }
  check(!uri->host().empty());
  (void)uri->port_or_default();
  (void)uri->path_and_query();
  auto again = Uri::parse(uri->to_string());
  check(again.has_value() && *again == *uri);
  return 0;
}
