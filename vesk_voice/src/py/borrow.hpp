// Exclusive and shared use of an object for the length of a call, so that re-entering it from
// inside a call (e.g. through a Python callback or an element's __float__) is refused with
// RuntimeError "Already borrowed" / "Already mutably borrowed" instead of corrupting state.
//
//   auto use = py::ExclusiveUse::take(obj.borrow);   // std::optional
//   if (!use) return nullptr;
#pragma once

#include <optional>
#include <utility>

#include "py/ref.hpp"

namespace vesk_voice::py {

// Count of shared users, or -1 while one exclusive user holds it. Touched only with the GIL.
struct BorrowFlag {
  int state = 0;
};

class SharedUse {
 public:
  static std::optional<SharedUse> take(BorrowFlag& flag) {
    if (flag.state < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return std::nullopt;
    }
    ++flag.state;
    return SharedUse(flag);
  }
  SharedUse(SharedUse&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  SharedUse& operator=(SharedUse&&) = delete;
  ~SharedUse() {
    if (flag_ != nullptr) --flag_->state;
  }

 private:
  explicit SharedUse(BorrowFlag& flag) : flag_(&flag) {}
  BorrowFlag* flag_;
};

class ExclusiveUse {
 public:
  static std::optional<ExclusiveUse> take(BorrowFlag& flag) {
    if (flag.state != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return std::nullopt;
    }
    flag.state = -1;
    return ExclusiveUse(flag);
  }
  ExclusiveUse(ExclusiveUse&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  ExclusiveUse& operator=(ExclusiveUse&&) = delete;
  ~ExclusiveUse() {
    if (flag_ != nullptr) flag_->state = 0;
  }

 private:
  explicit ExclusiveUse(BorrowFlag& flag) : flag_(&flag) {}
  BorrowFlag* flag_;
};

}  // namespace vesk_voice::py
