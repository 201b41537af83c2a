#include "cipher.hpp"

#include <ruvo_common/fault.hpp>
#include <string_view>
#include <utility>
#include <vector>
#include <zef/crypto/cipher.hpp>
#include <zef/crypto/decryption.hpp>
#include <zef/crypto/utils.hpp>

#include "enums.hpp"
#include "py/class.hpp"
#include "py/without_gil.hpp"

namespace vesk_voice::cipher {
namespace {

namespace crypto = zef::crypto;

// Password bytes, wiped when dropped: they are as secret as the key made from them.
class Password {
 public:
  Password() = default;
  Password(Password&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  Password& operator=(Password&&) = delete;
  ~Password() { crypto::utils::wipe(bytes_); }

  void assign(std::span<const std::uint8_t> bytes) {
    crypto::utils::wipe(bytes_);
    bytes_.assign(bytes.begin(), bytes.end());
  }
  void push_back(std::uint8_t b) { bytes_.push_back(b); }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

std::span<const std::uint8_t> as_bytes(const char* data, Py_ssize_t size) {
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

PyObject* raise_password_type() {
  PyErr_SetString(PyExc_TypeError, "password must be str or bytes");
  return nullptr;
}

// A list or tuple of integers 0 to 255; false with TypeError for anything else in it.
bool sequence_bytes(PyObject* seq, Password& out) {
  // A strong reference to the sequence, so that the items stay alive while they are read.
  py::PyRef fast{PySequence_Fast(seq, "password must be str or bytes")};
  if (!fast) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);  // borrowed
    if (!PyLong_Check(item)) return raise_password_type(), false;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(item, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v < 0 || v > 255) return raise_password_type(), false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// None (or no argument): no password. A str: its UTF-8 bytes. bytes, bytearray, or a list or
// tuple of integers 0 to 255: those bytes. Anything else: TypeError "password must be str or
// bytes". An empty str or bytes is a password.
[[nodiscard]] std::expected<std::optional<Password>, py::Raised> parse_password(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::optional<Password>();
  Password out;
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) return std::unexpected(py::Raised{});  // lone surrogates
    out.assign(as_bytes(utf8, size));
  } else if (PyBytes_Check(obj)) {
    out.assign(as_bytes(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj)));
  } else if (PyByteArray_Check(obj)) {
    out.assign(as_bytes(PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj)));
  } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
    if (!sequence_bytes(obj, out)) return std::unexpected(py::Raised{});
  } else {
    raise_password_type();
    return std::unexpected(py::Raised{});
  }
  return std::optional<Password>(std::move(out));
}

// The master key of a password: 600000 PBKDF2 rounds (about 0.1 s). Touches no Python object,
// so that callers run it with the interpreter lock released.
std::optional<crypto::MasterKey> master_key_of(const std::optional<Password>& password) {
  if (!password) return std::nullopt;
  return crypto::MasterKey::generate(password->bytes());
}

CipherState::Guard lock_state(CipherState& state) {
  auto guard = state.lock();
  if (!guard) throw ruvo_common::Fault("the room's cipher state is poisoned");
  return std::move(*guard);
}

struct Cipher {
  std::shared_ptr<CipherInner> inner;
};

struct CipherSpec {
  using State = Cipher;
  static constexpr const char* kName = "VeskCipher";
  static constexpr const char* kDoc =
      "End-to-end encryption cipher for VESK rooms.\n"
      "\n"
      "Provides password-based encryption for voice datagrams, messages and peer user data. All "
      "peers\n"
      "must use the same password to communicate securely.\n"
      "\n"
      "A cipher instance serves one room. Pass it to `join_room()`; attaching it to a second "
      "room\n"
      "raises an error.";
  static void define(py::Builder<CipherSpec>& c);
};

[[nodiscard]] std::expected<Cipher, py::Raised> create(PyObject* password) {
  auto parsed = parse_password(password);
  if (!parsed) return std::unexpected(parsed.error());
  auto inner = std::make_shared<CipherInner>();
  if (*parsed) inner->master_key = py::without_gil([&] { return master_key_of(*parsed); });
  return Cipher{std::move(inner)};
}

// Other Python threads run while the keys are derived, the master key and each peer's key
// under it (no lock held), and while they are put in force (the cipher's locks, which the pool
// thread and senders wait for only that long, whatever the number of peers).
[[nodiscard]] std::expected<void, py::Raised> set_password(const Cipher& c, PyObject* password) {
  auto parsed = parse_password(password);
  if (!parsed) return std::unexpected(parsed.error());
  std::shared_ptr<CipherInner> inner = c.inner;
  const std::uint64_t call = inner->password_calls.fetch_add(1) + 1;
  auto installed = py::without_gil([&]() -> std::expected<void, crypto::CryptoError> {
    auto key = master_key_of(*parsed);
    auto change =
        crypto::CipherImpl<CipherRoomCallbacks>::derive_change(key, inner->materials_for(key));
    if (!change) return std::unexpected(change.error());
    inner->install(call, std::move(*change));
    return {};
  });
  if (!installed) {
    to_py_err(installed.error()).raise();
    return std::unexpected(py::Raised{});
  }
  return {};
}

PyObject* peer_status(const Cipher& c, std::uint32_t peer_id) {
  CipherInner& inner = *c.inner;
  auto status = crypto::PeerStatus::Unknown;
  {
    std::lock_guard lock(inner.mutex);
    if (inner.bound) status = lock_state(*inner.bound)->cipher.decryption.get_peer_status(peer_id);
  }
  return enums::crypto_peer_status().member(static_cast<std::int8_t>(status));
}

void CipherSpec::define(py::Builder<CipherSpec>& c) {
  c.constructor<&create>({{"password", "None"}},
                         "Create a new cipher instance.\n"
                         "\n"
                         "Args:\n"
                         "    password: Optional password as string or bytes. If None, encryption\n"
                         "        is disabled until set_password() is called.");
  c.method<&set_password>(
      "set_password", {"password"},
      "Change the encryption password.\n"
      "\n"
      "Takes effect immediately for all subsequent data. When the cipher is already in a room, "
      "the\n"
      "own user data is re-encrypted and re-sent so peers can pick up the new key.\n"
      "\n"
      "Args:\n"
      "    password: New password as string or bytes, or None to disable encryption");
  c.method<&peer_status>("peer_status", {"peer_id"},
                         "Get the encryption status of a peer.\n"
                         "\n"
                         "Args:\n"
                         "    peer_id: The peer's ID\n"
                         "\n"
                         "Returns:\n"
                         "    VeskCryptoPeerStatus indicating the peer's encryption state");
}

}  // namespace

std::expected<std::shared_ptr<CipherState>, error::VeskError> CipherInner::bind(
    std::shared_ptr<CipherContext> context) {
  if (bound) return std::unexpected(error::cipher_already_bound());
  auto impl = crypto::CipherImpl<CipherRoomCallbacks>::create(
      CipherRoomCallbacks{std::move(context)}, master_key);
  if (!impl) return std::unexpected(error::crypto(impl.error().text()));
  bound = std::make_shared<CipherState>(crypto::CipherState<CipherRoomCallbacks>(std::move(*impl)));
  return bound;
}

std::vector<crypto::decryption::PeerMaterial> CipherInner::materials_for(
    const std::optional<crypto::MasterKey>& key) {
  std::lock_guard lock(mutex);
  if (!bound) return {};
  return lock_state(*bound)->cipher.materials_for_change(key);
}

void CipherInner::install(std::uint64_t call, crypto::PasswordChange change) {
  std::lock_guard lock(mutex);
  // Calls that overlap end as if made one after the other: the one called last wins.
  if (call < password_in_force) return;
  std::optional<crypto::MasterKey> key = change.master;
  if (bound) lock_state(*bound)->cipher.apply_change(std::move(change));
  master_key = std::move(key);
  password_in_force = call;
}

std::shared_ptr<CipherInner> inner_of(PyObject* cipher) {
  PyTypeObject* type = py::Class<CipherSpec>::type();
  if (type == nullptr || !py::check_instance(cipher, type, CipherSpec::kName)) return nullptr;
  return py::Class<CipherSpec>::state(cipher).inner;
}

PyTypeObject* cipher_class() { return py::Class<CipherSpec>::type(); }

}  // namespace vesk_voice::cipher
