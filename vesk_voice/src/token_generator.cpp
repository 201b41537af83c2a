/*
 * Exposes an access key to Python as VeskTokenGenerator, whose state pairs the key's text with its
 * parsed form. Both construction paths go through new_generator. from_access_key first turns the
 * Python argument into a wiped holder, and generate starts from newly created key text.
 * new_generator parses the text and wraps the two values in a new Python object. The state is
 * never changed after that, so sign and the three getters only read it; define registers all of
 * them on the class that token_generator_class hands out.
 */
#include "token_generator.hpp"

#include <string.h>

#include <cstdint>
#include <ruvo_common/base64.hpp>
#include <ruvo_common/token/access_key.hpp>
#include <ruvo_common/token/token.hpp>
#include <span>
#include <string>
#include <utility>

#include "error.hpp"
#include "py/class.hpp"

namespace vesk_voice::token_generator {
namespace {

namespace token = ruvo_common::token;

// The access key's text, wiped when freed like the key's seed.
class SecretText {
 public:
  // Takes ownership of the text by move, so the secret is not copied on the way in.
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  // Needed so the holder can move into KeyText's optional and then into TokenGenerator; declaring
  // it leaves no implicit copy, and assignment is deleted, so each secret has exactly one live
  // holder.
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {}
  SecretText& operator=(SecretText&&) = delete;
  // Zeroes the whole buffer, capacity bytes rather than size, so characters left past the current
  // length are cleared too; explicit_bzero is not dropped by the compiler as a dead store.
  ~SecretText() { explicit_bzero(text_.data(), text_.capacity()); }
  const std::string& get() const { return text_; }

 private:
  std::string text_;
};

// Immutable after creation, so shared freely between threads.
struct TokenGenerator {
  SecretText access_key;  // the text as given or generated
  // The parsed key: its key id and key pair feed sign, key_id and public_key.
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
    "    token = generator.sign(json.dumps({\n"
    "        \"uid\": \"user1\", \"cid\": \"my-company\", \"rid\": \"room\",\n"
    "        \"adr\": \"voice.example.com:4433\", \"aud\": \"sfu\",\n"
    "        \"exp\": int(time.time()) + 3600,\n"
    "    }))\n"
    "    ```";

// The description py::Class builds the Python type from: the state type it stores, the class name,
// the docstring and the member registration.
struct TokenGeneratorSpec {
  using State = TokenGenerator;
  static constexpr const char* kName = "VeskTokenGenerator";
  static constexpr const char* kDoc = kClassDoc;
  static void define(py::Builder<TokenGeneratorSpec>& c);
};

// "invalid access key: {token error}"
[[nodiscard]] std::expected<PyObject*, PyErr> new_generator(SecretText text) {
  // Parses from the holder's text before the holder is moved into the state, so the text is still
  // intact here.
  auto key = token::AccessKey::parse(text.get());
  if (!key) return std::unexpected(to_py_err("invalid access key: " + key.error().text()));
  // On success the text and the parsed key move together into one new Python object; on failure
  // the holder is destroyed here and its text wiped.
  return py::Class<TokenGeneratorSpec>::wrap(TokenGenerator{std::move(text), std::move(*key)});
}

// The text is taken straight into a wiped holder.
struct KeyText {
  // Optional so that convert can fill an empty out-parameter by emplacing the holder.
  std::optional<SecretText> text;
};
// Returns false when py::convert does not produce a string from the object; otherwise the string
// moves straight into the holder.
[[nodiscard]] bool convert(PyObject* obj, KeyText& out) {
  std::string text;
  if (!py::convert(obj, text)) return false;
  out.text.emplace(std::move(text));
  return true;
}

// Relies on convert having filled text before the call.
auto from_access_key(KeyText access_key) { return new_generator(std::move(*access_key.text)); }

// No randomness from the operating system is a fault, thrown by the key creation.
auto generate() { return new_generator(SecretText(token::AccessKey::create())); }

// The payload string is passed through unchanged; this code does no JSON check, so its claims are
// whatever the caller wrote.
std::string sign(const TokenGenerator& gen, std::string payload) {
  return token::Token::sign(gen.key.key_id(), &gen.key.key_pair(), payload);
}

std::string key_id(const TokenGenerator& gen) { return gen.key.key_id(); }
std::string access_key(const TokenGenerator& gen) { return gen.access_key.get(); }
std::string public_key(const TokenGenerator& gen) {
  // The raw public key bytes in URL-safe base64 without padding.
  return ruvo_common::base64::encode(gen.key.key_pair().public_key(),
                                     ruvo_common::base64::kUrlSafeNoPad);
}

}  // namespace

// Python names and argument names come from these calls; the C++ functions give the conversions
// and return types.
void TokenGeneratorSpec::define(py::Builder<TokenGeneratorSpec>& c) {
  c.static_method<&from_access_key>(
      "from_access_key", {"access_key"},
      "Create a new token generator from an existing access key.\n"
      "\n"
      "Args:\n"
      "    access_key: A 44-character Base64 string containing the access key\n"
      "\n"
      "Raises:\n"
      "    VeskError: If the access key is invalid or malformed");
  c.static_method<&generate>("generate", {},
                             "Create a new token generator with a freshly generated access key.\n"
                             "\n"
                             "Raises:\n"
                             "    VeskError: If key generation fails");
  c.method<&sign>(
      "sign", {"payload"},
      "Sign a token payload and return the complete JWT.\n"
      "\n"
      "Args:\n"
      "    payload: The JSON claims to sign: \"uid\" (the user) and \"rid\" (the room, or a\n"
      "        list of rooms), which every token needs; for a token that goes straight to a\n"
      "        server, \"cid\" (the customer), \"adr\" (the server's host:port) and\n"
      "        \"aud\": \"sfu\"; \"exp\" (the expiry, in Unix seconds)\n"
      "\n"
      "Returns:\n"
      "    A complete JWT string that can be used for VESK room authentication");
  c.getter<&key_id>(
      "key_id",
      "Get the key ID.\n\n"
      "The key ID is embedded in generated tokens and identifies which public key verifies them.");
  c.getter<&access_key>("access_key",
                        "Get the access key string.\n\n"
                        "The access key is a 44-character Base64 string that should be kept "
                        "secret.");
  c.getter<&public_key>(
      "public_key",
      "Get the public key as a Base64-encoded string.\n\n"
      "Share the public key with the service operator to enable token verification.");
}

// py::Class creates the type from TokenGeneratorSpec.
PyTypeObject* token_generator_class() { return py::Class<TokenGeneratorSpec>::type(); }

}  // namespace vesk_voice::token_generator
