// The binding's one exception type (module attribute VeskError, type "vesk_voice.PyVeskError"),
// the binding's own error kinds, and the conversion of every error with a display text into it.
#pragma once

#include <concepts>
#include <ruvo_common/error.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "py/ref.hpp"

namespace vesk_voice {

// The PyVeskError type: created on first use in each interpreter, kept there. Borrowed. On failure
// the fault exception "Failed to initialize new exception type." is raised and nullptr returned.
PyObject* vesk_error_type();

// An error on its way to Python: plain data, built on any thread without the interpreter, and
// raised later with the GIL held.
class PyErr {
 public:
  enum class Type { kVeskError, kFault, kTypeError, kOverflowError, kRuntimeError, kException };

  PyErr(Type type, std::string text) : type_(type), text_(std::move(text)) {}
  static PyErr vesk(std::string text) { return {Type::kVeskError, std::move(text)}; }
  static PyErr fault(std::string text) { return {Type::kFault, std::move(text)}; }

  Type type() const { return type_; }
  const std::string& text() const { return text_; }

  // Raises it into the interpreter; returns nullptr (`return err.raise();`).
  PyObject* raise() const;
  // A new exception instance (e.g. for a future's set_exception), or nullptr with an error.
  PyObject* to_exception() const;

 private:
  Type type_;
  std::string text_;
};

template <class E>
concept HasText = requires(const E& e) {
  { e.text() } -> std::convertible_to<std::string_view>;
};

// Any error with a display text becomes a VeskError carrying exactly that text.
template <HasText E>
PyErr to_py_err(const E& error) {
  return PyErr::vesk(std::string(std::string_view(error.text())));
}
inline PyErr to_py_err(std::string text) { return PyErr::vesk(std::move(text)); }

// Raises `error` as VeskError; returns nullptr.
template <class E>
PyObject* raise_py_err(E&& error) {
  return to_py_err(std::forward<E>(error)).raise();
}

namespace error {

// The binding's own failures.
enum class VeskErrorKind {
  kCrypto,
  kInvalidGatewayUrl,
  kInvalidAuthorization,
  kInvalidChannel,
  kCipherAlreadyBound,
  kPoolStart,
  kPoolShutDown,
  kRoomClosed,
  kJoinFailed,
  kInvalidRpcFormat,
  kRpcConversion,
};

using VeskError = ruvo_common::BasicError<VeskErrorKind>;

// Wrapped values are passed as their display text.
VeskError crypto(std::string crypto_error_text);
VeskError invalid_gateway_url(std::string_view url_error);
VeskError invalid_authorization(std::string_view parser_error);
VeskError invalid_channel();
VeskError cipher_already_bound();
VeskError pool_start(std::string_view io_error);
VeskError pool_shut_down();
VeskError room_closed();
VeskError join_failed(std::string_view message);
VeskError invalid_rpc_format(std::string_view json_error);
VeskError rpc_conversion(std::string_view conversion_error);

}  // namespace error
}  // namespace vesk_voice
