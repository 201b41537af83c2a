// The QPACK static table of RFC 9204 Appendix A: 99 (name, value) entries, indices 0 to 98.
// This system has no dynamic table.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ruvo_common::h3::qpack {

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};

inline constexpr std::size_t kStaticTableSize = 99;
using StaticTable = std::array<StaticEntry, kStaticTableSize>;

const StaticTable& static_table();

}  // namespace ruvo_common::h3::qpack
