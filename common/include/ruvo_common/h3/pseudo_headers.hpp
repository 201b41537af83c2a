// PseudoHeaders: the six HTTP/3 pseudo-header fields this system reads and writes, each
// optional. Values are byte strings (a valid field value: tab, 0x20-0x7E, 0x80-0xFF); callers
// fill the fields directly. Iteration yields (name, value) for each present field in the fixed
// order :method, :scheme, :authority, :path, :protocol, :status, which is also the order the
// HEADERS encoder writes them in.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ruvo_common::h3 {

struct PseudoHeaders {
  std::optional<std::string> method;     // ":method"
  std::optional<std::string> scheme;     // ":scheme"
  std::optional<std::string> authority;  // ":authority"
  std::optional<std::string> path;       // ":path"
  std::optional<std::string> protocol;   // ":protocol"
  std::optional<std::string> status;     // ":status"

  static constexpr std::size_t kCount = 6;
  // ":method", ..., ":status" by position.
  static std::string_view name_at(std::size_t i);
  std::optional<std::string>& field_at(std::size_t i);
  const std::optional<std::string>& field_at(std::size_t i) const;
  // The field of a pseudo-header name (":path" -> path); nothing for any other name.
  std::optional<std::string>* field(std::string_view name);

  class Iter {
   public:
    using value_type = std::pair<std::string_view, std::string_view>;
    using difference_type = std::ptrdiff_t;
    Iter() = default;
    Iter(const PseudoHeaders* owner, std::size_t at) : owner_(owner), at_(at) { skip_absent(); }
    value_type operator*() const { return {name_at(at_), *owner_->field_at(at_)}; }
    Iter& operator++() {
      ++at_;
      skip_absent();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }

   private:
    void skip_absent() {
      while (at_ < kCount && !owner_->field_at(at_)) ++at_;
    }
    const PseudoHeaders* owner_ = nullptr;
    std::size_t at_ = kCount;
  };

  Iter begin() const { return Iter(this, 0); }
  Iter end() const { return Iter(this, kCount); }

  friend bool operator==(const PseudoHeaders&, const PseudoHeaders&) = default;
};

}  // namespace ruvo_common::h3
