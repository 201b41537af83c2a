#include "token_generator.hpp"

#include <cstdint>
#include <ruvo_common/base64.hpp>
#include <ruvo_common/token/access_key.hpp>
#include <ruvo_common/token/token.hpp>
#include <span>
#include <string>
#include <utility>

#include "error.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/type.hpp"

namespace vesk_voice::token_generator {
namespace {

namespace token = ruvo_common::token;

// Immutable after creation, so shared freely between threads.
struct TokenGenerator {
  std::string access_key;  // the text as given or generated
  token::AccessKey key;
};

constexpr const char* kClassDoc =
    "VESK token generator for creating authentication tokens.\n"
    "\n"
    "Creates JWT tokens for VESK room authentication. A generator is created from an\n"
    "existing access key or generates a new one.\n"
    "\n"
    "Security note: access keys are sensitive credentials. Never embed them in client\n"
    "code; generate tokens on a secure server only.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    generator = VeskTokenGenerator.from_access_key(access_key)\n"
    "    # or: generator = VeskTokenGenerator.generate()\n"
    "    token = generator.sign('{\"rid\": \"room\", \"uid\": \"user1\", \"aud\": \"gateway\"}')\n"
    "    ```";

PyTypeObject* type();

// "invalid access key: {token error}"
PyObject* raise_invalid_key(const token::TokenError& e) {
  return raise_py_err(std::string("invalid access key: ") + e.text());
}

PyObject* new_generator(std::string text) {
  auto key = token::AccessKey::parse(text);
  if (!key) return raise_invalid_key(key.error());
  PyTypeObject* cls = type();
  if (cls == nullptr) return nullptr;
  return py::new_object<TokenGenerator>(cls, std::move(text), std::move(*key));
}

PyObject* from_access_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param kParams[] = {{"access_key"}};
  static constexpr py::Signature kSig{"VeskTokenGenerator.from_access_key", kParams};
  PyObject* a[1];
  if (!py::bind_args(kSig, args, nargs, kwnames, a)) return nullptr;
  std::string text;
  if (!py::arg(a[0], "access_key", text)) return nullptr;
  return new_generator(std::move(text));
}

PyObject* generate(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!py::bind_no_args("VeskTokenGenerator.generate", nargs, kwnames)) return nullptr;
  // No randomness from the operating system is a fault, thrown by the key creation.
  return guard_faults([] { return new_generator(token::AccessKey::create()); });
}

PyObject* sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param kParams[] = {{"payload"}};
  static constexpr py::Signature kSig{"VeskTokenGenerator.sign", kParams};
  PyObject* a[1];
  if (!py::bind_args(kSig, args, nargs, kwnames, a)) return nullptr;
  std::string payload;
  if (!py::arg(a[0], "payload", payload)) return nullptr;
  const TokenGenerator& gen = py::value_of<TokenGenerator>(self);
  return py::to_py(token::Token::sign(gen.key.key_id(), &gen.key.key_pair(), payload));
}

PyObject* get_key_id(PyObject* self, void*) {
  return py::to_py(py::value_of<TokenGenerator>(self).key.key_id());
}

PyObject* get_access_key(PyObject* self, void*) {
  return py::to_py(py::value_of<TokenGenerator>(self).access_key);
}

PyObject* get_public_key(PyObject* self, void*) {
  const auto& public_key = py::value_of<TokenGenerator>(self).key.key_pair().public_key();
  return py::to_py(ruvo_common::base64::encode(public_key, ruvo_common::base64::kUrlSafeNoPad));
}

PyMethodDef methods[] = {
    {"from_access_key", py::as_cfunction(from_access_key),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_access_key(access_key)\n--\n\n"
     "Create a new token generator from an existing access key.\n"
     "\n"
     "Args:\n"
     "    access_key: A 44-character Base64 string containing the access key\n"
     "\n"
     "Raises:\n"
     "    VeskError: If the access key is invalid or malformed"},
    {"generate", py::as_cfunction(generate), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "generate()\n--\n\n"
     "Create a new token generator with a freshly generated access key.\n"
     "\n"
     "Raises:\n"
     "    VeskError: If key generation fails"},
    {"sign", py::as_cfunction(sign), METH_FASTCALL | METH_KEYWORDS,
     "sign($self, payload)\n--\n\n"
     "Sign a token payload and return the complete JWT.\n"
     "\n"
     "Args:\n"
     "    payload: The JSON payload to sign (typically contains claims like room, sub, etc.)\n"
     "\n"
     "Returns:\n"
     "    A complete JWT string that can be used for VESK room authentication"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"key_id", get_key_id, nullptr,
     "Get the key ID.\n\n"
     "The key ID is embedded in generated tokens and identifies which public key verifies them.",
     nullptr},
    {"access_key", get_access_key, nullptr,
     "Get the access key string.\n\n"
     "The access key is a 44-character Base64 string that should be kept secret.",
     nullptr},
    {"public_key", get_public_key, nullptr,
     "Get the public key as a Base64-encoded string.\n\n"
     "Share the public key with the service operator to enable token verification.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<TokenGenerator>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

py::ProcessType g_type{[] {
  return py::create_class(
      {"VeskTokenGenerator", kClassDoc, sizeof(py::Object<TokenGenerator>), slots});
}};

PyTypeObject* type() { return g_type.get(); }

}  // namespace

PyTypeObject* token_generator_class() { return type(); }

}  // namespace vesk_voice::token_generator
