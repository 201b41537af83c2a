// _vesk_probe: a test-only extension that drives the binding's helper layer (argument binding,
// converters, thread binding, borrow flags, error conversion) directly, so its texts and edge
// cases are checked before any class depends on them. Never installed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <ruvo_common/fault.hpp>
#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/write.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "event.hpp"
#include "join_request.hpp"
#include "join_result.hpp"
#include "py/args.hpp"
#include "py/async_queue.hpp"
#include "py/class.hpp"
#include "py/convert.hpp"
#include "py/exception.hpp"
#include "py/json.hpp"
#include "py/thread_bound.hpp"
#include "py/type.hpp"
#include "py/watch.hpp"

namespace {

using namespace vesk_voice;
using py::PyRef;

// bind(a, b, c=None, *, d, e=None) -> dict of the arguments that were given
PyObject* probe_bind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The order of kParams fixes the slot of each argument in a[], and the loop below reuses the
  // same names as dict keys. For example, bind(1, 2, d=3) gives {'a': 1, 'b': 2, 'd': 3}.
  static constexpr py::Param kParams[] = {
      {"a"}, {"b"}, {"c", py::kOptional}, {"d", true, true}, {"e", py::kOptional, true}};
  static constexpr py::Signature kSig{"Probe.bind", kParams};
  // There is one slot per entry of kParams. A slot left nullptr, an argument that was not given,
  // is skipped when the dict is built.
  PyObject* a[5];
  if (!py::bind_args(kSig, args, nargs, kwnames, a)) return nullptr;
  // PyRef owns the dict, so each early return drops it. release() hands the single reference to
  // the caller only on success.
  PyRef out{PyDict_New()};
  if (!out) return nullptr;
  for (size_t i = 0; i < 5; ++i) {
    // PyDict_SetItemString adds its own references, so the borrowed argument objects stay owned by
    // the caller.
    if (a[i] != nullptr && PyDict_SetItemString(out.get(), kParams[i].name, a[i]) < 0) {
      return nullptr;
    }
  }
  return out.release();
}

// to_<kind>(value): the converter's result, as a Python value again.
template <class T>
PyObject* probe_convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param kParams[] = {{"value"}};
  static constexpr py::Signature kSig{"Probe.convert", kParams};
  PyObject* a[1];
  if (!py::bind_args(kSig, args, nargs, kwnames, a)) return nullptr;
  // The value is initialized first, so a conversion that fails at the next line leaves no
  // indeterminate value behind.
  T v{};
  // The name "value" is the one the converter puts into its error texts.
  if (!py::arg(a[0], "value", v)) return nullptr;
  if constexpr (std::is_same_v<T, std::span<const uint8_t>>) {
    return py::to_py_bytes(v);
  } else if constexpr (std::is_same_v<T, std::vector<float>>) {
    // Each float is widened to double on its own, so the f32 rounding shows. For example, 0.1
    // comes back as 0.10000000149011612.
    PyRef list{PyList_New(0)};
    for (float f : v) {
      PyRef item{py::to_py(static_cast<double>(f))};
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  } else if constexpr (std::is_same_v<T, float>) {
    // The widening shows how the f32 converter rounds, as with to_floats.
    return py::to_py(static_cast<double>(v));
  } else {
    // All other kinds go back through the to_py overload of their type.
    return py::to_py(v);
  }
}

// Converts the single METH_O argument to text and passes whatever raise_fault returns straight
// back to Python.
PyObject* probe_fault(PyObject*, PyObject* arg) {
  std::string text;
  if (!py::convert(arg, text)) return nullptr;
  return py::raise_fault(text);
}

// Unlike fault, this returns what new_fault builds from the text instead of going through
// raise_fault.
PyObject* probe_new_fault(PyObject*, PyObject* arg) {
  std::string text;
  if (!py::convert(arg, text)) return nullptr;
  return py::new_fault(text);
}

// throw_fault(text): a fault thrown by a lower layer, through the boundary guard.
PyObject* probe_throw_fault(PyObject*, PyObject* arg) {
  std::string text;
  if (!py::convert(arg, text)) return nullptr;
  // The lambda only throws, so it has no return statement. The explicit PyObject* return type
  // keeps it from being deduced as void.
  return py::guarded("Probe.throw_fault", [&]() -> PyObject* { throw ruvo_common::Fault(text); });
}

// A one-member kind, enough to instantiate BasicError for raise_error.
enum class Kind { kOnly };

// raise_error(text): a lower-layer error value raised through to_py_err.
PyObject* probe_raise_error(PyObject*, PyObject* arg) {
  std::string text;
  if (!py::convert(arg, text)) return nullptr;
  // The error value is built here and handed to raise_py_err, whose result is returned unchanged.
  return raise_py_err(ruvo_common::BasicError<Kind>(Kind::kOnly, text));
}

// error_exception(text): the instance a future would be completed with.
PyObject* probe_error_exception(PyObject*, PyObject* arg) {
  std::string text;
  if (!py::convert(arg, text)) return nullptr;
  // to_exception gives the exception instance itself; nothing is raised.
  return to_py_err(text).to_exception();
}

// vesk_error_texts(): the texts of the binding's own error kinds, each wrapping "X".
PyObject* probe_vesk_error_texts(PyObject*, PyObject*) {
  // There are eleven kinds, in the order the returned list keeps. Four of them (invalid_channel,
  // cipher_already_bound, pool_shut_down, room_closed) take no text, so their texts contain no
  // "X".
  const error::VeskError errors[] = {
      error::crypto("X"),
      error::invalid_gateway_url("X"),
      error::invalid_authorization("X"),
      error::invalid_channel(),
      error::cipher_already_bound(),
      error::pool_start("X"),
      error::pool_shut_down(),
      error::room_closed(),
      error::join_failed("X"),
      error::invalid_rpc_format("X"),
      error::rpc_conversion("X"),
  };
  PyRef list{PyList_New(0)};
  for (const auto& e : errors) {
    // A failed conversion or append returns nullptr, and the PyRef drops the partly built list.
    PyRef text{py::to_py(e.text())};
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  return list.release();
}

// to_json(value): the value converted and written as compact JSON text.
PyObject* probe_to_json(PyObject*, PyObject* arg) {
  ruvo_common::json::Value v;
  // to_json fills v or leaves a Python error set and reports false.
  if (!py::to_json(arg, v)) return nullptr;
  return py::to_py(ruvo_common::json::write(v));
}

// from_json(text): the text parsed and converted to Python values.
PyObject* probe_from_json(PyObject*, PyObject* arg) {
  std::string text;
  if (!py::convert(arg, text)) return nullptr;
  // parse returns an expected. A parse failure becomes a ValueError that carries the parser's own
  // text.
  auto v = ruvo_common::json::parse(text);
  if (!v) return py::raise(PyExc_ValueError, v.error().text());
  return py::from_json(*v);
}

// Bound: a thread-bound class on the class template, like the encoder.
int g_destroyed = 0;  // states destroyed (a state dropped on a foreign thread is leaked)

// The live flag makes only one of a moved-from and moved-to pair count its destruction, so
// g_destroyed counts states, not moved-from husks.
struct BoundState {
  BoundState() = default;
  // std::exchange clears the source's flag, so destroying the moved-from object adds nothing to
  // the count.
  BoundState(BoundState&& o) noexcept : live(std::exchange(o.live, false)), value(o.value) {}
  ~BoundState() {
    if (live) ++g_destroyed;
  }
  bool live = true;
  uint32_t value = 0;
};

// kEntry selects thread-bound entry checks for every method that define registers.
struct BoundSpec {
  using State = BoundState;
  static constexpr const char* kName = "ProbeBound";
  static constexpr const char* kDoc = "A thread-bound probe.";
  static constexpr py::Entry kEntry = py::Entry::kThreadBound;
  static constexpr const char* kTypePath = "probe::Bound";
  static void define(py::Builder<BoundSpec>& c);
};

// The state is returned by value, and its move constructor keeps the destruction count at one per
// constructed state.
BoundState bound_new() { return BoundState{}; }

// check(): the entry checks alone.
void bound_check(const BoundState&) {}

// exclusive(fn) / shared(fn): call fn() while holding that use.
PyObject* bound_exclusive(BoundState&, PyObject* fn) { return PyObject_CallNoArgs(fn); }
// fn runs inside the body, so an fn that calls back into the same object meets the use held here.
// The call's result, or nullptr with its error, passes straight through.
PyObject* bound_shared(const BoundState&, PyObject* fn) { return PyObject_CallNoArgs(fn); }

// throw_(kind): a C++ exception of that kind escaping a body.
uint32_t bound_throw(const BoundState&, std::string kind) {
  // Each kind picks one exception type escaping the body; any other text returns 0.
  if (kind == "fault") throw ruvo_common::Fault("broken");
  if (kind == "bad_alloc") throw std::bad_alloc();
  // reserve throws std::length_error above max_size(). With a 64-bit size_t, max_size() is at most
  // (2^64 - 1) / 4, which is below 2^62.
  if (kind == "length_error") std::vector<float>().reserve(std::size_t{1} << 62);
  if (kind == "runtime_error") throw std::runtime_error("surprise");
  // An int is thrown, which does not derive from std::exception.
  if (kind == "int") throw 7;
  return 0;
}

// args(a, b=None, *, c=0.0) -> (a, b, c) as taken: u8, optional str, f32.
PyObject* bound_args(const BoundState&, uint8_t a, std::optional<std::string> b,
                     std::optional<float> c) {
  // An absent b becomes None. Py_NewRef gives a new reference, so the PyRef can own it like the
  // others.
  PyRef pb{b ? py::to_py(*b) : Py_NewRef(Py_None)};
  // An absent c becomes 0.0, the same default that define declares for it.
  PyRef pc{py::to_py(c.value_or(0.0f))};
  PyRef pa{py::to_py(a)};
  // All three are checked together after creation; each PyRef frees whichever ones did succeed.
  if (!pa || !pb || !pc) return nullptr;
  // PyTuple_Pack takes its own references, so the PyRefs still drop theirs afterwards.
  return PyTuple_Pack(3, pa.get(), pb.get(), pc.get());
}

// An error value of a lower layer as result: VeskError with its text.
[[nodiscard]] std::expected<int, ruvo_common::BasicError<int>> bound_fail(const BoundState&,
                                                                          bool fail) {
  // The error carries kind 0 and a fixed text; any other call returns 1.
  if (fail) return std::unexpected(ruvo_common::BasicError<int>(0, "it failed"));
  return 1;
}

void BoundSpec::define(py::Builder<BoundSpec>& c) {
  // The constructor takes no arguments and is documented as "Create a probe."
  c.constructor<&bound_new>({}, "Create a probe.");
  c.method<&bound_check>("check", {}, nullptr);
  c.method<&bound_exclusive>("exclusive", {"fn"}, nullptr);
  c.method<&bound_shared>("shared", {"fn"}, nullptr);
  c.method<&bound_throw>("throw_", {"kind"}, nullptr);
  // The defaults "None" and "0.0" match bound_args, and the flag on c marks it keyword-only, as in
  // args(a, b=None, *, c=0.0).
  c.method<&bound_args>("args", {"a", {"b", "None"}, {"c", "0.0", true}}, "Args doc.");
  c.method<&bound_fail>("fail", {"fail"}, nullptr);
  // Exposes BoundState::value as the attribute "value".
  c.member<&BoundState::value>("value", "A u32 field.");
}

// Reads the running count of destroyed states that BoundState keeps.
PyObject* probe_destroyed(PyObject*, PyObject*) { return PyLong_FromLong(g_destroyed); }

// Queue: an event-text queue fed from C++ threads, as the pool thread feeds a room's queue.
void run_on_thread(std::function<void()> fn) {
  // fn moves into the thread. The call returns only after fn has finished, so every push, close or
  // publish it starts is complete when the Python method returns.
  std::thread t(std::move(fn));
  py::GilRelease unlocked;  // the thread never needs the GIL, but Python may run meanwhile
  t.join();
}

struct QueueState {
  // The queue is shared, so feeder threads capture their own shared_ptr and keep it alive while
  // they run.
  QueueState() : queue(std::make_shared<py::AsyncQueue<std::string>>(&room::event_to_python)) {}
  // A moved-from std::thread is not joinable, so the moved-from state's destructor skips the join.
  QueueState(QueueState&&) noexcept = default;
  // A std::thread destroyed while joinable calls std::terminate, so a running feeder is waited for
  // first.
  ~QueueState() {
    if (feeder.joinable()) feeder.join();
  }
  std::shared_ptr<py::AsyncQueue<std::string>> queue;
  std::thread feeder;
};

struct QueueSpec {
  using State = QueueState;
  static constexpr const char* kName = "ProbeQueue";
  static constexpr const char* kDoc = "An event queue fed by C++ threads.";
  static void define(py::Builder<QueueSpec>& c);
};

// Accepts any iterable of str. Raised carries nothing, because the Python error is already set
// when it is returned.
[[nodiscard]] std::expected<std::vector<std::string>, py::Raised> texts_of(PyObject* list) {
  std::vector<std::string> texts;
  PyRef iter{PyObject_GetIter(list)};
  if (!iter) return std::unexpected(py::Raised{});
  // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check below tells
  // the two apart.
  while (PyRef item{PyIter_Next(iter.get())}) {
    std::string t;
    if (!py::convert(item.get(), t)) return std::unexpected(py::Raised{});
    texts.push_back(std::move(t));
  }
  if (PyErr_Occurred()) return std::unexpected(py::Raised{});
  return texts;
}

QueueState queue_new() { return QueueState{}; }

// push(texts): pushed from a new C++ thread, joined before returning.
[[nodiscard]] std::expected<void, py::Raised> queue_push(QueueState& s, PyObject* texts) {
  // Texts are converted on the calling thread before any thread starts, so a bad item fails with
  // nothing pushed.
  auto items = texts_of(texts);
  if (!items) return std::unexpected(items.error());
  // The thread gets its own copy of the shared_ptr, and the texts are moved in.
  run_on_thread([q = s.queue, items = std::move(*items)]() mutable {
    for (auto& t : items) q->push(std::move(t));
  });
  return {};
}

// feed(texts, pause_us): pushed from a C++ thread that keeps running; join() waits for it.
[[nodiscard]] std::expected<void, py::Raised> queue_feed(QueueState& s, PyObject* texts,
                                                         uint32_t pause_us) {
  auto items = texts_of(texts);
  if (!items) return std::unexpected(items.error());
  // Assigning to a joinable std::thread terminates, so the previous feeder is joined first with
  // the GIL released.
  if (s.feeder.joinable()) {
    py::GilRelease unlocked;
    s.feeder.join();
  }
  // The thread is left running after the method returns, so pushes overlap with Python reading the
  // queue. join() or the destructor waits for it.
  s.feeder = std::thread([q = s.queue, items = std::move(*items), pause_us]() mutable {
    for (auto& t : items) {
      q->push(std::move(t));
      // With a pause of 0 the texts are pushed back to back.
      if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
  });
  return {};
}

void queue_join(QueueState& s) {
  // Without a running feeder, join returns at once.
  if (!s.feeder.joinable()) return;
  py::GilRelease unlocked;
  s.feeder.join();
}

void queue_close(QueueState& s) {
  // The queue is closed from a C++ thread, as the pool thread would close it.
  run_on_thread([q = s.queue] { q->close(); });
}

PyObject* queue_next(const QueueState& s) { return s.queue->next(); }
size_t queue_size(const QueueState& s) { return s.queue->size(); }

// __aiter__ returns the instance itself with a new reference.
PyObject* queue_aiter(PyObject* self) { return Py_NewRef(self); }
PyObject* queue_anext(PyObject* self) {
  // This slot is registered raw rather than through the builder, so it applies the boundary guard
  // itself and reaches the state through Class::state.
  return py::guarded("ProbeQueue.__anext__",
                     [&] { return py::Class<QueueSpec>::state(self).queue->next(); });
}

void QueueSpec::define(py::Builder<QueueSpec>& c) {
  c.constructor<&queue_new>({});
  c.method<&queue_push>("push", {"texts"}, nullptr);
  c.method<&queue_feed>("feed", {"texts", "pause_us"}, nullptr);
  c.method<&queue_join>("join", {}, nullptr);
  c.method<&queue_close>("close", {}, nullptr);
  c.method<&queue_next>("next", {}, nullptr);
  c.getter<&queue_size>("size", nullptr);
  // These two slots make instances usable in async for.
  c.slot(Py_am_aiter, reinterpret_cast<void*>(queue_aiter));
  c.slot(Py_am_anext, reinterpret_cast<void*>(queue_anext));
}

// JoinWatch: a join-result watch published from C++ threads, as the room sink does.
struct WatchState {
  // The watch starts from an empty JoinResult. settled and to_python are handed to it for its
  // decisions and conversions.
  std::shared_ptr<py::Watch<network::JoinResult>> watch =
      std::make_shared<py::Watch<network::JoinResult>>(network::JoinResult{}, &network::settled,
                                                       &network::to_python);
};

struct WatchSpec {
  using State = WatchState;
  static constexpr const char* kName = "ProbeJoinWatch";
  static constexpr const char* kDoc = "A join-result watch fed by C++ threads.";
  static void define(py::Builder<WatchSpec>& c);
};

WatchState watch_new() { return WatchState{}; }

// status(status, reason): the sink's status step; returns the RoomStatusChanged text.
[[nodiscard]] std::expected<std::string, PyErr> watch_status(WatchState& s, uint8_t status,
                                                             std::string reason) {
  // Values above 2 are refused before the cast, so the enum only ever sees 0 to 2.
  if (status > 2) return std::unexpected(PyErr(PyErr::Type::kOverflowError, "status"));
  auto st = static_cast<ruvo_common::room::RoomStatus>(status);
  // reason is copied into the thread because it is used again to build the returned text.
  run_on_thread([w = s.watch, st, reason] {
    // When on_status gives no new result, nothing is published.
    if (auto next = network::on_status(st, reason)) w->publish(std::move(*next));
  });
  // The text is built on the calling thread after the publishing thread has been joined.
  return network::status_changed_text(st, reason);
}

// joined_event(own_peer_id, room_id, customer): the sink's step for a "Joined" event.
void watch_event(WatchState& s, uint32_t own_peer_id, std::string room_id, std::string customer) {
  // The JoinResult is built on the calling thread from the moved strings; only publish runs on the
  // other thread.
  run_on_thread(
      [w = s.watch, joined = network::JoinResult::joined(std::move(room_id), std::move(customer),
                                                         own_peer_id)] { w->publish(joined); });
}

void watch_close(WatchState& s) {
  // Closing, like publishing, comes from a C++ thread.
  run_on_thread([w = s.watch] { w->close(); });
}

// The watch's wait() result goes to Python unchanged.
PyObject* watch_joined(const WatchState& s) { return s.watch->wait(); }

void WatchSpec::define(py::Builder<WatchSpec>& c) {
  c.constructor<&watch_new>({});
  c.method<&watch_status>("status", {"status", "reason"}, nullptr);
  c.method<&watch_event>("joined_event", {"own_peer_id", "room_id", "customer"}, nullptr);
  c.method<&watch_close>("close", {}, nullptr);
  c.method<&watch_joined>("joined", {}, nullptr);
}

// authorization_text(authorization=None, token=None, ...): the join request's text.
PyObject* probe_authorization(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  // Every parameter is optional, so any subset may be given.
  static constexpr py::Param kParams[] = {
      {"authorization", py::kOptional}, {"token", py::kOptional},
      {"room_name", py::kOptional},     {"user_data", py::kOptional},
      {"parameters", py::kOptional},    {"channel_masks", py::kOptional}};
  static constexpr py::Signature kSig{"Probe.authorization_text", kParams};
  PyObject* a[6];
  if (!py::bind_args(kSig, args, nargs, kwnames, a)) return nullptr;
  return py::guarded("Probe.authorization_text", [&]() -> PyObject* {
    std::optional<std::string> token, room;
    // Only token and room_name become strings. Absent and None both leave them empty, and the
    // other four go on as raw objects, possibly nullptr.
    for (auto [obj, out] : {std::pair{a[1], &token}, std::pair{a[2], &room}}) {
      if (obj == nullptr || obj == Py_None) continue;
      std::string t;
      // A failed conversion returns nullptr with the Python error already set.
      if (!py::convert(obj, t)) return nullptr;
      *out = std::move(t);
    }
    // to_result turns the expected from authorization_text into a Python value or a raised error.
    return py::to_result(join_request::authorization_text(a[0], token, room, a[3], a[4], a[5]));
  });
}

// gateway_url(text): the URL the gateway rule gives, serialized.
PyObject* probe_gateway_url(PyObject*, PyObject* arg) {
  std::string text;
  if (!py::convert(arg, text)) return nullptr;
  return py::guarded("Probe.gateway_url", [&]() -> PyObject* {
    // A rejected text is raised through raise_py_err; an accepted URL returns its serialized form.
    auto url = join_request::gateway_url(text);
    if (!url) return raise_py_err(url.error());
    return py::to_py(url->serialize());
  });
}

PyObject* probe_platform_identifiers(PyObject*, PyObject*) {
  const auto& ids = join_request::platform_identifiers();
  // "(ss)" builds a 2-tuple of str from the first two identifiers.
  return Py_BuildValue("(ss)", ids[0].c_str(), ids[1].c_str());
}

PyObject* probe_thread_number(PyObject*, PyObject*) {
  return py::to_py(py::current_thread_number());
}

// The PyMethodDef field has type PyCFunction, so the fastcall functions are converted through
// as_cfunction.
#define FASTCALL(f) py::as_cfunction(f)

// The all-null entry at the end is the sentinel Python needs to find the end of the table.
PyMethodDef probe_methods[] = {
    {"bind", FASTCALL(probe_bind), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_u8", FASTCALL(probe_convert<uint8_t>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_u32", FASTCALL(probe_convert<uint32_t>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_u64", FASTCALL(probe_convert<uint64_t>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_i32", FASTCALL(probe_convert<int32_t>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_i64", FASTCALL(probe_convert<int64_t>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_f32", FASTCALL(probe_convert<float>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_f64", FASTCALL(probe_convert<double>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_bool", FASTCALL(probe_convert<bool>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_str", FASTCALL(probe_convert<std::string>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_bytes", FASTCALL(probe_convert<std::span<const uint8_t>>), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"to_floats", FASTCALL(probe_convert<std::vector<float>>), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"fault", probe_fault, METH_O, nullptr},
    {"new_fault", probe_new_fault, METH_O, nullptr},
    {"throw_fault", probe_throw_fault, METH_O, nullptr},
    {"raise_error", probe_raise_error, METH_O, nullptr},
    {"error_exception", probe_error_exception, METH_O, nullptr},
    {"vesk_error_texts", probe_vesk_error_texts, METH_NOARGS, nullptr},
    {"to_json", probe_to_json, METH_O, nullptr},
    {"from_json", probe_from_json, METH_O, nullptr},
    {"destroyed", probe_destroyed, METH_NOARGS, nullptr},
    {"thread_number", probe_thread_number, METH_NOARGS, nullptr},
    {"authorization_text", FASTCALL(probe_authorization), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"gateway_url", probe_gateway_url, METH_O, nullptr},
    {"platform_identifiers", probe_platform_identifiers, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int probe_exec(PyObject* module) {
  PyTypeObject* bound = py::Class<BoundSpec>::type();
  PyTypeObject* queue = py::Class<QueueSpec>::type();
  PyTypeObject* watch = py::Class<WatchSpec>::type();
  // All three types are created before any is added, so a failure leaves no type in the module.
  if (bound == nullptr || queue == nullptr || watch == nullptr) return -1;
  // PyModule_AddObjectRef adds its own reference. The types stay owned by Class, and a failure
  // returns -1 with the error set.
  if (PyModule_AddObjectRef(module, "Queue", reinterpret_cast<PyObject*>(queue)) < 0 ||
      PyModule_AddObjectRef(module, "JoinWatch", reinterpret_cast<PyObject*>(watch)) < 0) {
    return -1;
  }
  return PyModule_AddObjectRef(module, "Bound", reinterpret_cast<PyObject*>(bound));
}

// Multi-phase initialization: Python creates the module, then runs probe_exec on it.
PyModuleDef_Slot probe_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(probe_exec)}, {0, nullptr}};

// m_size 0 keeps no per-module state; the methods and exec slot come from the tables above.
PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "_vesk_probe", nullptr, 0,      probe_methods,
                         probe_slots,           nullptr,       nullptr, nullptr};

}  // namespace

// PyModuleDef_Init only returns the definition; creation and exec follow from the slots.
PyMODINIT_FUNC PyInit__vesk_probe() { return PyModuleDef_Init(&probe_def); }
