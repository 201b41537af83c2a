/*
 * Maps each pseudo-header name to its optional member of PseudoHeaders through a shared index:
 * kNames gives the name at i and field_at gives the member at i, so the two orders must match.
 */
#include <array>
#include <ruvo_common/h3/pseudo_headers.hpp>
#include <stdexcept>

namespace ruvo_common::h3 {
namespace {
constexpr std::array<std::string_view, PseudoHeaders::kCount> kNames{
    ":method", ":scheme", ":authority", ":path", ":protocol", ":status"};
}

std::string_view PseudoHeaders::name_at(std::size_t i) { return kNames.at(i); }

std::optional<std::string>& PseudoHeaders::field_at(std::size_t i) {
  switch (i) {
    case 0:
      return method;
    case 1:
      return scheme;
    case 2:
      return authority;
    case 3:
      return path;
    case 4:
      return protocol;
    case 5:
      return status;
  }
  throw std::out_of_range("pseudo-header index");
}

const std::optional<std::string>& PseudoHeaders::field_at(std::size_t i) const {
  // Reuses the non-const switch so that both overloads keep one index order.
  return const_cast<PseudoHeaders*>(this)->field_at(i);
}

// Matching is exact and case sensitive; an unknown name returns null, which decode_field_section
// reports as Malformed.
std::optional<std::string>* PseudoHeaders::field(std::string_view name) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kNames[i] == name) return &field_at(i);
  }
  return nullptr;
}

}  // namespace ruvo_common::h3
