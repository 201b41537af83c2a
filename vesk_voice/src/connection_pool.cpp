#include "connection_pool.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/room/filter.hpp>
#include <ruvo_client_lib/room/relay_bound.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cipher.hpp"
#include "error.hpp"
#include "join_request.hpp"
#include "py/bridge.hpp"
#include "py/class.hpp"
#include "py/exception.hpp"
#include "room.hpp"

namespace vesk_voice::connection_pool {
namespace {

using PoolHandle = std::shared_ptr<ruvo_client_lib::connection_pool::ConnectionPool>;

// The pool handle under its lock: present from construction until shutdown(), absent after.
// A pool released without shutdown() ends on its own thread, and its interpreter's exit waits
// for that. Rooms let go of their sessions on that thread as they end, also a room kept past
// its pool, whose task the pool drops.
struct PoolInner {
  std::mutex mutex;
  PoolHandle pool;
  PyInterpreterState* interpreter = nullptr;  // the one that made it
};

struct Pool {
  std::shared_ptr<PoolInner> inner = std::make_shared<PoolInner>();
};

// The pools of every interpreter, so that an interpreter's exit ends its own: what their rooms
// wrote still goes out, as when the program shuts them down. Touched with the GIL held.
std::vector<std::weak_ptr<PoolInner>>& live_pools() {
  static auto* pools = new std::vector<std::weak_ptr<PoolInner>>;  // used during exits
  return *pools;
}
// The interpreters whose exit hook is registered.
std::vector<PyInterpreterState*>& hooked_interpreters() {
  static auto* hooked = new std::vector<PyInterpreterState*>;
  return *hooked;
}

void shutdown_inner(PoolInner& inner) {
  PoolHandle pool;
  {
    std::lock_guard lock(inner.mutex);
    pool = std::move(inner.pool);
  }
  if (!pool) return;
  // The wait for the pool thread runs without the interpreter lock, so that a bridge thread
  // that needs the lock to complete a future cannot stall it; the field is already empty, so
  // join_room meanwhile fails as after the shutdown.
  Py_BEGIN_ALLOW_THREADS pool->shutdown();
  Py_END_ALLOW_THREADS
}

void shutdown(const Pool& p) { shutdown_inner(*p.inner); }

// The interpreter's exit (atexit): ends its pools still open as shutdown() does, and waits for
// the end of those released before.
PyObject* end_pools(PyObject*, PyObject*) {
  PyInterpreterState* here = PyInterpreterState_Get();
  std::vector<std::shared_ptr<PoolInner>> open;
  auto& pools = live_pools();
  std::erase_if(pools, [&](const std::weak_ptr<PoolInner>& weak) {
    auto inner = weak.lock();
    if (!inner) return true;
    if (inner->interpreter != here) return false;
    open.push_back(std::move(inner));
    return true;
  });
  std::erase(hooked_interpreters(), here);
  for (const auto& inner : open) shutdown_inner(*inner);
  const auto deadline = std::chrono::steady_clock::now() +
                        ruvo_client_lib::connection_pool::kEndLimit + std::chrono::seconds(1);
  {
    py::GilRelease unlocked;
    ruvo_client_lib::connection_pool::ConnectionPool::wait_for_released(deadline);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_end_pools_def = {"_end_vesk_connection_pools", &end_pools, METH_NOARGS, nullptr};

// Registers end_pools with this interpreter's atexit, once. False with an error set.
bool hook_exit() {
  PyInterpreterState* here = PyInterpreterState_Get();
  auto& hooked = hooked_interpreters();
  if (std::ranges::find(hooked, here) != hooked.end()) return true;
  py::PyRef atexit{PyImport_ImportModule("atexit")};
  py::PyRef hook{atexit ? PyCFunction_New(&g_end_pools_def, nullptr) : nullptr};
  py::PyRef done{hook ? PyObject_CallMethod(atexit.get(), "register", "O", hook.get()) : nullptr};
  if (!done) return false;
  hooked.push_back(here);
  return true;
}

struct PoolSpec {
  using State = Pool;
  static constexpr const char* kName = "VeskConnectionPool";
  static constexpr const char* kDoc =
      "VESK connection pool for managing room connections.\n"
      "\n"
      "Example:\n"
      "    ```python\n"
      "    async with VeskConnectionPool() as pool:\n"
      "        room = pool.join_room(\"https://gateway.example.com\", token=token)\n"
      "        own_peer_id, room_id, customer = await room.joined()\n"
      "    ```";
  static void define(py::Builder<PoolSpec>& c);
};

[[nodiscard]] std::expected<Pool, py::Raised> create() {
  if (!hook_exit()) return std::unexpected(py::Raised{});
  auto made = ruvo_client_lib::connection_pool::ConnectionPool::create();
  if (!made) {
    to_py_err(error::pool_start(made.error().text())).raise();
    return std::unexpected(py::Raised{});
  }
  Pool pool;
  pool.inner->pool = std::move(*made);
  pool.inner->interpreter = PyInterpreterState_Get();
  auto& pools = live_pools();
  std::erase_if(pools, [](const std::weak_ptr<PoolInner>& weak) { return weak.expired(); });
  pools.push_back(pool.inner);
  return pool;
}

// A future of the running loop, completed at once with `value` (stolen).
PyObject* ready(PyObject* value) {
  py::PyRef owned{value};
  if (!owned) return nullptr;
  py::PyRef loop{py::bridge::running_loop()};
  if (!loop) return nullptr;
  return py::bridge::completed_future(loop.get(), owned.release(), false);
}

PyObject* aenter(py::Self<const Pool> self) { return ready(Py_NewRef(self.obj)); }

PyObject* aexit(const Pool& p, PyObject*, PyObject*, PyObject*) {
  shutdown(p);
  return ready(Py_NewRef(Py_False));
}

// A dict argument: None or absent count as not given; another type raises TypeError.
bool check_dict(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None || PyDict_Check(obj)) return true;
  py::raise_not_instance(obj, "PyDict");
  py::add_note(std::string("while processing '") + name + "'");
  return false;
}

// `token` and `room_name`: a str, or None for not given (as leaving them out).
struct TextOrNone {
  std::optional<std::string> value;
};
[[nodiscard]] bool convert(PyObject* obj, TextOrNone& out) {
  if (obj == Py_None) return true;
  std::string text;
  if (!py::convert(obj, text)) return false;
  out.value = std::move(text);
  return true;
}

std::optional<std::string> text_of(std::optional<TextOrNone>& arg) {
  return arg ? std::move(arg->value) : std::nullopt;
}

PyObject* join_room(const Pool& p, std::string gateway, std::optional<TextOrNone> token,
                    std::optional<TextOrNone> room_name, PyObject* user_data, PyObject* parameters,
                    PyObject* channel_masks, PyObject* cipher, PyObject* authorization) {
  if (!check_dict(parameters, "parameters") || !check_dict(channel_masks, "channel_masks")) {
    return nullptr;
  }
  std::shared_ptr<cipher::CipherInner> cipher_inner;
  if (cipher != nullptr && cipher != Py_None) {
    cipher_inner = cipher::inner_of(cipher);
    if (!cipher_inner) {
      py::add_note("while processing 'cipher'");
      return nullptr;
    }
  }
  PoolHandle pool;
  {
    std::lock_guard lock(p.inner->mutex);
    pool = p.inner->pool;
  }
  if (!pool) return to_py_err(error::pool_shut_down()).raise();
  auto text = join_request::authorization_text(authorization, text_of(token), text_of(room_name),
                                               user_data, parameters, channel_masks);
  if (!text) return nullptr;
  auto hello = ruvo_client_lib::room::parse_authorization(*text);
  if (!hello) return to_py_err(error::invalid_authorization(hello.error().text())).raise();
  // The other members would pass over the event announcing this member with its user data.
  if (auto fits = ruvo_client_lib::room::check_relayed(
          hello->user_data, room::filter_overhead(cipher_inner != nullptr));
      !fits) {
    return raise_py_err(fits.error());
  }
  for (const auto& id : join_request::platform_identifiers()) {
    hello->platform_identifiers.push_back(id);
  }
  auto url = join_request::gateway_url(gateway);
  if (!url) return to_py_err(url.error()).raise();
  return room::join(pool, url->serialize(), std::move(*hello), cipher_inner);
}

}  // namespace

void PoolSpec::define(py::Builder<PoolSpec>& c) {
  c.constructor<&create>({});
  c.method<&join_room>(
      "join_room",
      {"gateway",
       {"token", "None"},
       {"room_name", "None"},
       {"user_data", "None"},
       {"parameters", "None"},
       {"channel_masks", "None"},
       {"cipher", "None"},
       {"authorization", "None"}},
      "Join a room.\n"
      "\n"
      "Pass either the individual fields or a complete authorization as `authorization`\n"
      "(a JSON string or dict); in that case the other fields are ignored.\n"
      "\n"
      "Args:\n"
      "    gateway: Gateway URL, e.g. \"https://gateway.example.com\"\n"
      "    token: JWT authentication token\n"
      "    room_name: Room to join when the token allows several\n"
      "    user_data: Initial peer user data, anything JSON-serializable\n"
      "    parameters: Additional join parameters as a dict\n"
      "    channel_masks: Mapping of peer ID to channel bitmask; peer ID 0 is the default for "
      "all peers\n"
      "    cipher: Cipher for end-to-end encryption\n"
      "    authorization: Complete authorization as JSON string or dict, replacing the fields "
      "above\n"
      "\n"
      "Returns:\n"
      "    A VeskRoom instance; `await room.joined()` waits for the connection.");
  c.method<&shutdown>("shutdown", {}, "Shut down the connection pool and all rooms.");
  c.method<&aenter>("__aenter__", {}, nullptr);
  c.method<&aexit>("__aexit__", {"_exc_type", "_exc_val", "_exc_tb"}, nullptr);
}

PyTypeObject* connection_pool_class() { return py::Class<PoolSpec>::type(); }

}  // namespace vesk_voice::connection_pool
