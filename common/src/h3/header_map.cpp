/*
 * Keeps header fields as an ordered list of name and value pairs, capped at kMaxFields, and looks
 * them up by exact, byte-for-byte comparison of names.
 */
#include <ruvo_common/h3/header_map.hpp>

namespace ruvo_common::h3 {

bool HeaderMap::add(std::string name, std::string value) {
  // At the cap it refuses instead of growing; decode_field_section reports a false here as
  // Malformed.
  if (entries_.size() >= kMaxFields) return false;
  entries_.emplace_back(std::move(name), std::move(value));
  return true;
}

// A linear scan that returns the first match; the view stays valid only while entries_ is left
// unchanged.
std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_) {
    if (n == name) out.emplace_back(v);
  }
  return out;
}

}  // namespace ruvo_common::h3
