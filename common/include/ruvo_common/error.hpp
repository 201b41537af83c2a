// Errors are values. Each module has its own error type: an enum of variants, one fixed text
// per variant (fmt format strings where the text carries a value), and optionally the error
// of the layer below kept as the cause. Functions return std::expected<T, ThatError>.
// Exceptions are for programming faults only.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace ruvo_common {

// The rendered text of a lower-level error, kept as the cause of a higher-level one.
class ErrorCause {
 public:
  explicit ErrorCause(std::string text, std::shared_ptr<const ErrorCause> source = {})
      : text_(std::move(text)), source_(std::move(source)) {}
  const std::string& text() const { return text_; }
  const std::shared_ptr<const ErrorCause>& source() const { return source_; }

 private:
  std::string text_;
  std::shared_ptr<const ErrorCause> source_;
};

// A module error: its variant, its text (the variant's fixed text, formatted), its cause.
// Modules write `using Error = BasicError<Kind>;` and a factory per variant.
template <class Kind>
class BasicError {
 public:
  BasicError(Kind kind, std::string text, std::shared_ptr<const ErrorCause> cause = {})
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  // The text shown to users and raised in Python.
  const std::string& text() const { return text_; }
  const std::shared_ptr<const ErrorCause>& cause() const { return cause_; }

  // This error as the cause of another.
  std::shared_ptr<const ErrorCause> as_cause() const {
    return std::make_shared<const ErrorCause>(text_, cause_);
  }

  friend bool operator==(const BasicError& a, const BasicError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  Kind kind_;
  std::string text_;
  std::shared_ptr<const ErrorCause> cause_;
};

}  // namespace ruvo_common
