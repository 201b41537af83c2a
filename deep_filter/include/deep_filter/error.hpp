// The error value of the noise-suppression library: a message and an optional cause, printed
// together ("message: cause: cause of the cause").
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace deep_filter {

class Error {
 public:
  explicit Error(std::string message, std::shared_ptr<const Error> cause = {})
      : message_(std::move(message)), cause_(std::move(cause)) {}

  // This error's own message, without its causes.
  const std::string& message() const { return message_; }
  const std::shared_ptr<const Error>& cause() const { return cause_; }
  // The message followed by every cause, separated by ": ".
  std::string text() const {
    std::string out = message_;
    for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
      out += ": ";
      out += c->message_;
    }
    return out;
  }
  // `message` with this error as its cause.
  Error wrap(std::string message) const {
    return Error(std::move(message), std::make_shared<const Error>(*this));
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace deep_filter
