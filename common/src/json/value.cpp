/*
 * Helpers over Value and Object that agree on duplicate keys: the last member with a key wins.
 */
#include <algorithm>
#include <ruvo_common/json/value.hpp>

namespace ruvo_common::json {

// UInt and Int are converted to double, which rounds magnitudes beyond 2^53; Float passes through.
double Value::number_as_f64() const {
  switch (type()) {
    case Type::UInt:
      return static_cast<double>(as_u64());
    case Type::Int:
      return static_cast<double>(as_i64());
    default:
      return as_f64();
  }
}

const Value* find(const Object& object, std::string_view key) {
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// The stable sort keeps equal keys in input order, so the last of each run, the one find returns,
// is the one kept.
Object sorted_unique(Object object) {
  std::stable_sort(object.begin(), object.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  Object out;
  out.reserve(object.size());
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (i + 1 < object.size() && object[i + 1].first == object[i].first) continue;
    out.push_back(std::move(object[i]));
  }
  return out;
}

}  // namespace ruvo_common::json
