// json::Error: the one error of the JSON reader, for syntax faults and for records that do not
// fit the data. Its text is the message followed by " at line {} column {}" (1-based line, the
// column of the last byte read) when the error was found in a text; errors found while reading
// a record from an already parsed value have no position until located in their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ruvo_common/error.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo_common::json {

enum class ErrorKind : std::uint8_t {
  Syntax,  // the text is not JSON
  Eof,     // the text ended inside a value
  Data,    // the JSON does not fit the record being read
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {
    text_ = message_;
  }

  ErrorKind kind() const { return kind_; }
  // The message without a position, e.g. "missing field `uid`".
  const std::string& message() const { return message_; }
  // 0 when the error has no position.
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }
  // The message, with " at line {} column {}" when it has a position.
  const std::string& text() const { return text_; }
  std::shared_ptr<const ErrorCause> as_cause() const {
    return std::make_shared<const ErrorCause>(text_);
  }

  // Places the error at `offset` bytes into `text` (the count of bytes read when it was found).
  void set_position(std::string_view text, std::size_t offset);

  // Where inside the value being read a record error was found: steps from the outside in, each
  // an array element or an object member (by its ordinal in the object) or that member's key.
  struct Step {
    std::uint32_t index;
    bool key;
  };
  // Record readers add the step of each container they pass on the way out.
  Error&& within(std::size_t index, bool key = false) && {
    path_.push_back({static_cast<std::uint32_t>(index), key});
    return std::move(*this);
  }
  // The steps, outermost first.
  std::vector<Step> path() const { return {path_.rbegin(), path_.rend()}; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string text_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  std::vector<Step> path_;  // innermost first
};

}  // namespace ruvo_common::json
