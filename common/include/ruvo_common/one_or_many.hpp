// OneOrMany: a value given either as one item or as a list of items. The two forms are kept
// apart: "r" and ["r"] are different values.
#pragma once

#include <algorithm>
#include <variant>
#include <vector>

namespace ruvo_common::one_or_many {

template <class T>
class OneOrMany {
 public:
  OneOrMany(T one) : v_(std::move(one)) {}
  OneOrMany(std::vector<T> many) : v_(std::move(many)) {}

  bool is_one() const { return v_.index() == 0; }
  const T* one() const { return std::get_if<0>(&v_); }
  const std::vector<T>* many() const { return std::get_if<1>(&v_); }
  bool contains(const T& item) const {
    if (const T* o = one()) return *o == item;
    return std::find(many()->begin(), many()->end(), item) != many()->end();
  }

  friend bool operator==(const OneOrMany&, const OneOrMany&) = default;

 private:
  std::variant<T, std::vector<T>> v_;
};

}  // namespace ruvo_common::one_or_many
