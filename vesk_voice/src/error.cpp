/*
 * Creates the binding's exception type lazily for each interpreter, picks the Python exception
 * type for each `PyErr` kind so the error can be raised or turned into an instance, and builds the
 * binding's `VeskError` values with fixed message prefixes. `vesk_error_type` is reached through
 * `python_type`, so a failure to create the type surfaces wherever a `kVeskError` is raised or
 * converted.
 */
#include "error.hpp"

#include <fmt/format.h>

#include "py/exception.hpp"
#include "py/interpreter.hpp"

namespace vesk_voice {
namespace {

// The key of the type among the interpreter's objects.
constexpr char kVeskErrorKey = 0;

}  // namespace

PyObject* vesk_error_type() {
  // The address of `kVeskErrorKey` is the lookup key; its value is never read. The factory makes
  // an exception type with an empty docstring and `Exception` as its base.
  PyObject* type = py::interpreter_object(&kVeskErrorKey, [](const void*) {
    return PyErr_NewExceptionWithDoc("vesk_voice.PyVeskError", "", PyExc_Exception, nullptr);
  });
  if (type == nullptr) {
    // Without the type no error could ever be reported: a fault, chained to the cause.
    py::PyRef cause{py::take_exception()};
    py::raise_fault("Failed to initialize new exception type.");
    py::PyRef fault{py::take_exception()};
    if (fault && cause) PyException_SetCause(fault.get(), cause.release());
    py::restore_exception(fault.release());
  }
  return type;
}

namespace {

PyObject* python_type(PyErr::Type type) {
  switch (type) {
    case PyErr::Type::kVeskError:
      return vesk_error_type();
    case PyErr::Type::kFault:
      return py::fault_type();
    case PyErr::Type::kTypeError:
      return PyExc_TypeError;
    case PyErr::Type::kOverflowError:
      return PyExc_OverflowError;
    case PyErr::Type::kRuntimeError:
      return PyExc_RuntimeError;
    case PyErr::Type::kException:
      return PyExc_Exception;
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return PyExc_Exception;
}

}  // namespace

PyObject* PyErr::raise() const {
  PyObject* type = python_type(type_);
  // A null type means creating it failed, and that error is already set.
  if (type == nullptr) return nullptr;
  return py::raise(type, text_);
}

PyObject* PyErr::to_exception() const {
  PyObject* type = python_type(type_);
  if (type == nullptr) return nullptr;
  // Decoded by length, so embedded NUL bytes are kept; invalid UTF-8 yields nullptr with the
  // decode error set.
  py::PyRef text{PyUnicode_FromStringAndSize(text_.data(), static_cast<Py_ssize_t>(text_.size()))};
  if (!text) return nullptr;
  return PyObject_CallOneArg(type, text.get());
}

namespace error {
namespace {

VeskError make(VeskErrorKind kind, std::string text) { return VeskError(kind, std::move(text)); }

}  // namespace

VeskError crypto(std::string crypto_error_text) {
  return make(VeskErrorKind::kCrypto, std::move(crypto_error_text));
}
VeskError invalid_gateway_url(std::string_view url_error) {
  // For example, `url_error` "bad port" gives "invalid gateway URL: bad port".
  return make(VeskErrorKind::kInvalidGatewayUrl, fmt::format("invalid gateway URL: {}", url_error));
}
VeskError invalid_authorization(std::string_view parser_error) {
  return make(VeskErrorKind::kInvalidAuthorization,
              fmt::format("invalid authorization: {}", parser_error));
}
VeskError invalid_channel() {
  return make(VeskErrorKind::kInvalidChannel, "invalid channel; must be in range 0..=63");
}
VeskError cipher_already_bound() {
  return make(VeskErrorKind::kCipherAlreadyBound, "cipher is already bound to another room");
}
VeskError pool_start(std::string_view io_error) {
  return make(VeskErrorKind::kPoolStart,
              fmt::format("failed to start connection pool: {}", io_error));
}
VeskError pool_shut_down() {
  return make(VeskErrorKind::kPoolShutDown, "connection pool has been shut down");
}
VeskError room_closed() { return make(VeskErrorKind::kRoomClosed, "room has been closed"); }
VeskError join_failed(std::string_view message) {
  return make(VeskErrorKind::kJoinFailed, fmt::format("failed to join room: {}", message));
}
VeskError invalid_rpc_format(std::string_view json_error) {
  return make(VeskErrorKind::kInvalidRpcFormat, fmt::format("invalid rpc format: {}", json_error));
}
VeskError rpc_conversion(std::string_view conversion_error) {
  return make(VeskErrorKind::kRpcConversion,
              fmt::format("failed to pythonize rpc: {}", conversion_error));
}

}  // namespace error
}  // namespace vesk_voice
