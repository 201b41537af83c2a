// HeaderMap: the regular (non-pseudo) fields of a field section, an ordered multimap from
// lower-case names to byte-string values. A name may carry several values, kept in the order
// they were added; iteration yields one (name, value) pair per value, in insertion order.
// It holds at most kMaxFields fields.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruvo_common::h3 {

class HeaderMap {
 public:
  static constexpr std::size_t kMaxFields = 32768;
  using Entry = std::pair<std::string, std::string>;

  // False (and nothing added) when the map is full.
  [[nodiscard]] bool add(std::string name, std::string value);
  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace ruvo_common::h3
