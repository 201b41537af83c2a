// py::Class: the one shape of every Python class of the binding.
//
// HOW TO DECLARE A CLASS
//
// 1. The state: one C++ value per instance (nothrow-movable). It holds no entry bookkeeping.
//
//      struct Encoder { std::unique_ptr<Engine> engine; bool last_silent = true; };
//
// 2. The class description: a struct naming the state, the class and its entry policy, once.
//
//      struct EncoderSpec {
//        using State = Encoder;
//        static constexpr const char* kName = "VeskEncoder";   // Python class name
//        static constexpr const char* kDoc = "VESK audio encoder ...";  // class text only
//        static constexpr py::Entry kEntry = py::Entry::kThreadBound;  // default: kFree
//        static constexpr const char* kTypePath = "vesk_voice::encoder::VeskEncoder";
//        static void define(py::Builder<EncoderSpec>& c);      // members, below
//      };
//      PyTypeObject* encoder_class() { return py::Class<EncoderSpec>::type(); }
//
//    Entry policies: kFree (no checks: immutable values, or state with its own locks);
//    kBorrowed (each call takes shared or exclusive use; a conflicting re-entry raises
//    RuntimeError "Already borrowed" / "Already mutably borrowed"); kThreadBound (as kBorrowed,
//    and every call from another thread than the creating one raises the fault exception
//    "{kTypePath} is unsendable, but sent to another thread"; an instance freed on another
//    thread reports through sys.unraisablehook and leaks its state). kTypePath is needed only
//    for kThreadBound.
//
// 3. The members, in define(). Bodies are plain functions; the adapters bind the arguments
//    (interpreter wording for missing/extra arguments), enter (thread check, then shared use
//    for a `const State&` receiver, exclusive use for `State&`), convert each argument by its
//    C++ type (failures carry the note "while processing '{name}'"), run the body and convert
//    the result, all inside py::guarded (Fault -> fault exception, bad_alloc/length_error ->
//    MemoryError, other exceptions -> fault exception). Text signatures are generated.
//
//      std::expected<Encoder, EncoderError> create(py::InstanceOf<ConfigSpec> config,
//                                                  std::optional<uint32_t> peer_id);
//      void push(Encoder& s, std::vector<float> samples);               // exclusive use
//      bool stereo(const Encoder& s);                                   // shared use
//      PyObject* pop(Encoder& s);                                       // raw result
//      PyObject* voice_mono(uint32_t rate);  // static: returns py::Class<ConfigSpec>::wrap(c)
//
//      void EncoderSpec::define(py::Builder<EncoderSpec>& c) {
//        // "VeskEncoder(config, peer_id=0)"; the constructor doc is optional.
//        c.constructor<&create>({"config", {"peer_id", "0"}}, "Create a new encoder ...");
//        c.method<&push>("push", {"samples"}, "Push raw audio samples ...");
//        c.method<&pop>("pop", {}, "Pop an encoded datagram ...");
//        c.static_method<&voice_mono>("voice_mono", {"sample_rate"}, "...");
//        c.getter<&stereo>("stereo", "Get whether ...");          // read-only attribute
//        c.member<&Config::sample_rate>("sample_rate", "...");    // getter + setter of a field
//        c.readonly<&Position::x>("x", nullptr);                  // getter of a field
//        c.property<&get_rate, &set_rate>("bitrate_bps", "...");  // set(State&, T): void or
//                                                                 // std::expected<void, E>
//        c.repr<&repr_text>();                  // repr_text(const State&) -> std::string
//        c.slot(Py_tp_richcompare, ...);        // any other slot, raw (run it in py::guarded)
//      }
//
//    Argument types: anything with a `convert(PyObject*, T&)` overload (py/convert.hpp, or
//    found next to T by argument-dependent lookup); std::optional<T> for a parameter with a
//    default (declare {"name", "default text"}); PyObject* for the object as passed (borrowed;
//    nullptr when an optional one is absent); py::InstanceOf<OtherSpec> for an instance of
//    another class (TypeError "'x' object is not an instance of 'OtherName'").
//    Receivers: `State&`, `const State&`, or py::Self<State> / py::Self<const State> when the
//    body needs the Python object too. Results: void (None), PyObject* (new reference, or
//    nullptr with the error set), py::PyRef, anything with a `to_py`, std::optional<T> (None
//    when empty), std::expected<T, E> (E raised: an error with text() as VeskError, a PyErr as
//    its type, py::Raised when the Python error is already set).
//    Setter errors carry no note; deleting an attribute with a setter raises AttributeError
//    "property has no deleter".
//
// 4. Instances made from C++: py::Class<Spec>::wrap(State) (new reference); the state of an
//    instance: py::Class<Spec>::state(obj) (caller checked the type, e.g. via InstanceOf).
//    A state with `int traverse(visitproc, void*) const` and `void clear()` makes a GC type.
#pragma once

#include <array>
#include <concepts>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "py/args.hpp"
#include "py/borrow.hpp"
#include "py/convert.hpp"
#include "py/docs.hpp"
#include "py/guard.hpp"
#include "py/new_args.hpp"
#include "py/thread_bound.hpp"
#include "py/type.hpp"

namespace vesk_voice::py {

enum class Entry { kFree, kBorrowed, kThreadBound };

// A declared parameter: its name and, for an optional one, the default as the signature shows
// it ("0", "None"). Keyword-only parameters come last.
struct Arg {
  constexpr Arg(const char* n) : name(n) {}  // NOLINT: implicit on purpose ({"samples"})
  constexpr Arg(const char* n, const char* default_shown, bool kw_only = false)
      : name(n), default_text(default_shown), keyword_only(kw_only) {}
  const char* name;
  const char* default_text = nullptr;  // nullptr: required
  bool keyword_only = false;
};

// std::expected<T, py::Raised>: the Python error is already set.
struct Raised {};

// A receiver that also gives the Python object (e.g. to return self or keep it alive).
template <class State>
struct Self {
  PyObject* obj;
  State& state;
};

template <class Spec>
class Class;

// An argument that must be an instance of the binding class `Spec`.
template <class Spec>
struct InstanceOf {
  PyObject* obj = nullptr;
  typename Spec::State* state = nullptr;
  typename Spec::State& operator*() const { return *state; }
  typename Spec::State* operator->() const { return state; }
};

template <class Spec>
[[nodiscard]] bool convert(PyObject* obj, InstanceOf<Spec>& out) {
  PyTypeObject* type = Class<Spec>::type();
  if (type == nullptr || !check_instance(obj, type, Spec::kName)) return false;
  out.obj = obj;
  out.state = &Class<Spec>::state(obj);
  return true;
}

inline PyObject* to_py(float f) { return PyFloat_FromDouble(static_cast<double>(f)); }

namespace detail {

template <class T>
inline constexpr bool kIsExpected = false;
template <class T, class E>
inline constexpr bool kIsExpected<std::expected<T, E>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

inline PyObject* raise_error(const Raised&) {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  return nullptr;
}
inline PyObject* raise_error(const PyErr& e) { return e.raise(); }
template <class E>
PyObject* raise_error(const E& e) {
  return raise_py_err(e);
}

}  // namespace detail

// A C++ result as a Python object (new reference), or nullptr with the error set.
template <class R>
PyObject* to_result(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, PyObject*>) {
    return r;
  } else if constexpr (std::is_same_v<T, PyRef>) {
    T owned = std::forward<R>(r);
    return owned.release();
  } else if constexpr (detail::kIsExpected<T>) {
    if (!r) return detail::raise_error(r.error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      Py_RETURN_NONE;
    } else {
      return to_result(std::move(*r));
    }
  } else if constexpr (detail::kIsOptional<T>) {
    if (!r) Py_RETURN_NONE;
    return to_result(std::move(*r));
  } else {
    return to_py(std::forward<R>(r));
  }
}

// How a parameter's C++ type takes its argument.
template <class P>
struct ParamTraits {
  using Value = P;
  static constexpr bool kOptional = false;
  static bool load(PyObject* obj, const char* name, Value& out) { return arg(obj, name, out); }
};
template <class T>
struct ParamTraits<std::optional<T>> {
  using Value = std::optional<T>;
  static constexpr bool kOptional = true;
  static bool load(PyObject* obj, const char* name, Value& out) {
    if (obj == nullptr) return true;
    T v{};
    if (!arg(obj, name, v)) return false;
    out.emplace(std::move(v));
    return true;
  }
};
template <>
struct ParamTraits<PyObject*> {
  using Value = PyObject*;
  static constexpr bool kOptional = true;  // nullptr when absent
  static bool load(PyObject* obj, const char*, Value& out) {
    out = obj;
    return true;
  }
};

namespace detail {

template <Entry E>
struct EntryState {};
template <>
struct EntryState<Entry::kBorrowed> {
  BorrowFlag borrow;
};
template <>
struct EntryState<Entry::kThreadBound> {
  ThreadBound thread;
  BorrowFlag borrow;
};

template <class Spec>
constexpr Entry entry_of() {
  if constexpr (requires { Spec::kEntry; }) {
    return Spec::kEntry;
  } else {
    return Entry::kFree;
  }
}

template <class Spec>
struct Instance {
  PyObject_HEAD EntryState<entry_of<Spec>()> entry;
  typename Spec::State state;
};

// What a use of an instance holds for the length of a call.
using Held = std::variant<std::monostate, SharedUse, ExclusiveUse>;

template <class F>
struct Fn;
template <class R, class... A>
struct Fn<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Fn<R (*)(A...) noexcept> : Fn<R (*)(A...)> {};

template <class Tuple, std::size_t Skip, std::size_t... I>
auto drop_front(std::index_sequence<I...>) -> std::tuple<std::tuple_element_t<I + Skip, Tuple>...>;

// The parameters of `Body` after the first `Skip` (the receiver).
template <auto Body, std::size_t Skip>
using ParamsOf = decltype(drop_front<typename Fn<decltype(Body)>::Args, Skip>(
    std::make_index_sequence<std::tuple_size_v<typename Fn<decltype(Body)>::Args> - Skip>()));

template <class Params>
struct Loaded;
template <class... P>
struct Loaded<std::tuple<P...>> {
  using Values = std::tuple<typename ParamTraits<std::remove_cvref_t<P>>::Value...>;
  static constexpr std::size_t kCount = sizeof...(P);
  static constexpr std::array<bool, sizeof...(P)> kOptional = {
      ParamTraits<std::remove_cvref_t<P>>::kOptional...};

  template <std::size_t... I>
  static bool load_at(PyObject* const* a, const std::vector<Param>& params, Values& values,
                      std::index_sequence<I...>) {
    return (ParamTraits<std::remove_cvref_t<P>>::load(a[I], params[I].name, std::get<I>(values)) &&
            ...);
  }
  static bool load(PyObject* const* a, const std::vector<Param>& params, Values& values) {
    return load_at(a, params, values, std::index_sequence_for<P...>());
  }
  // Calls f(receiver..., the values as the parameters take them).
  template <class F, class... R, std::size_t... I>
  static decltype(auto) apply_at(F f, Values& values, std::index_sequence<I...>, R&&... receiver) {
    return f(std::forward<R>(receiver)..., std::forward<P>(std::get<I>(values))...);
  }
  template <class F, class... R>
  static decltype(auto) apply(F f, Values& values, R&&... receiver) {
    return apply_at(f, values, std::index_sequence_for<P...>(), std::forward<R>(receiver)...);
  }
};

// Runs `call` and converts its result; void gives None.
template <class F>
PyObject* finish(F&& call) {
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    Py_RETURN_NONE;
  } else {
    return to_result(call());
  }
}

// The name and parameters of one adapted call, filled in when its class is defined.
struct CallInfo {
  std::string qualname;  // "VeskEncoder.push"
  std::vector<Param> params;
  Signature signature() const { return {qualname.c_str(), params}; }
};

// Receiver kinds of a method body.
template <class Spec, class First>
struct Receiver;
template <class Spec>
struct Receiver<Spec, typename Spec::State&> {
  static constexpr bool kExclusive = true;
  static typename Spec::State& get(PyObject* self) { return Class<Spec>::state(self); }
};
template <class Spec>
struct Receiver<Spec, const typename Spec::State&> {
  static constexpr bool kExclusive = false;
  static const typename Spec::State& get(PyObject* self) { return Class<Spec>::state(self); }
};
template <class Spec>
struct Receiver<Spec, Self<typename Spec::State>> {
  static constexpr bool kExclusive = true;
  static Self<typename Spec::State> get(PyObject* self) { return {self, Class<Spec>::state(self)}; }
};
template <class Spec>
struct Receiver<Spec, Self<const typename Spec::State>> {
  static constexpr bool kExclusive = false;
  static Self<const typename Spec::State> get(PyObject* self) {
    return {self, Class<Spec>::state(self)};
  }
};

template <class T>
concept GcState = requires(const T& c, T& m, visitproc visit, void* arg) {
  { c.traverse(visit, arg) } -> std::same_as<int>;
  m.clear();
};

}  // namespace detail

template <class Spec>
class Builder;

template <class Spec>
class Class {
 public:
  using State = typename Spec::State;
  static constexpr Entry kEntry = detail::entry_of<Spec>();
  static_assert(std::is_nothrow_move_constructible_v<State>, "states are moved into instances");

  // The class, built on first use in each interpreter and kept there; borrowed, nullptr with an
  // error.
  static PyTypeObject* type() {
    static constexpr InterpreterType interpreter_type{&build};
    return interpreter_type.get();
  }

  static State& state(PyObject* self) { return instance(self)->state; }

  // A new instance holding `value` (new reference, nullptr with an error).
  static PyObject* wrap(State value) {
    PyTypeObject* cls = type();
    if (cls == nullptr) return nullptr;
    return allocate(cls, std::move(value));
  }

  // The checks a call starts with: thread (kThreadBound), then shared or exclusive use
  // (kBorrowed, kThreadBound). nullopt with the Python error set.
  static std::optional<detail::Held> enter(PyObject* self, bool exclusive) {
    if constexpr (kEntry == Entry::kFree) {
      return detail::Held{};
    } else {
      auto& entry = instance(self)->entry;
      if constexpr (kEntry == Entry::kThreadBound) {
        if (!entry.thread.check(Spec::kTypePath)) return std::nullopt;
      }
      if (exclusive) {
        auto use = ExclusiveUse::take(entry.borrow);
        if (!use) return std::nullopt;
        return detail::Held{std::in_place_type<ExclusiveUse>, std::move(*use)};
      }
      auto use = SharedUse::take(entry.borrow);
      if (!use) return std::nullopt;
      return detail::Held{std::in_place_type<SharedUse>, std::move(*use)};
    }
  }

 private:
  friend class Builder<Spec>;
  using Instance = detail::Instance<Spec>;
  static Instance* instance(PyObject* self) { return reinterpret_cast<Instance*>(self); }

  static PyObject* allocate(PyTypeObject* cls, State&& value) {
    PyObject* self = cls->tp_alloc(cls, 0);
    if (self == nullptr) return nullptr;
    Instance* inst = instance(self);
    std::construct_at(&inst->entry);  // takes the creating thread, for kThreadBound
    std::construct_at(&inst->state, std::move(value));
    return self;
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* cls = Py_TYPE(self);
    if constexpr (detail::GcState<State>) PyObject_GC_UnTrack(self);
    Instance* inst = instance(self);
    bool destroy = true;
    if constexpr (kEntry == Entry::kThreadBound) {
      // Freed on a foreign thread: the state is leaked rather than torn down where it never ran.
      destroy = inst->entry.thread.check_drop(Spec::kTypePath);
    }
    if (destroy) std::destroy_at(&inst->state);
    std::destroy_at(&inst->entry);
    cls->tp_free(self);
    Py_DECREF(cls);  // instances of heap types own a reference to their type
  }

  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if constexpr (detail::GcState<State>) return state(self).traverse(visit, arg);
    return 0;
  }
  static int clear(PyObject* self) {
    if constexpr (detail::GcState<State>) state(self).clear();
    return 0;
  }

  static PyTypeObject* build();

  // --- adapters: one static function per body, so the type's tables can point at them ---

  template <auto Body>
  static detail::CallInfo& info() {
    static detail::CallInfo call_info;
    return call_info;
  }

  template <auto Body, bool Static>
  static PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    const detail::CallInfo& ci = info<Body>();
    return guarded(ci.qualname, [&]() -> PyObject* {
      using L = detail::Loaded<detail::ParamsOf<Body, Static ? 0 : 1>>;
      std::array<PyObject*, L::kCount + 1> a{};  // one spare: never a zero-size array
      if (!bind_args(ci.signature(), args, nargs, kwnames, std::span(a.data(), L::kCount))) {
        return nullptr;
      }
      if constexpr (Static) {
        typename L::Values values{};
        if (!L::load(a.data(), ci.params, values)) return nullptr;
        return detail::finish([&]() -> decltype(auto) { return L::apply(Body, values); });
      } else {
        using First = std::tuple_element_t<0, typename detail::Fn<decltype(Body)>::Args>;
        using R = detail::Receiver<Spec, First>;
        auto held = enter(self, R::kExclusive);
        if (!held) return nullptr;
        typename L::Values values{};
        if (!L::load(a.data(), ci.params, values)) return nullptr;
        return detail::finish(
            [&]() -> decltype(auto) { return L::apply(Body, values, R::get(self)); });
      }
    });
  }

  template <auto Body>
  static PyObject* call_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    const detail::CallInfo& ci = info<Body>();
    return guarded(ci.qualname, [&]() -> PyObject* {
      using L = detail::Loaded<detail::ParamsOf<Body, 0>>;
      std::array<PyObject*, L::kCount + 1> a{};
      if (!bind_new_args(ci.signature(), args, kwargs, std::span(a.data(), L::kCount))) {
        return nullptr;
      }
      typename L::Values values{};
      if (!L::load(a.data(), ci.params, values)) return nullptr;
      auto made = L::apply(Body, values);
      using M = decltype(made);
      if constexpr (detail::kIsExpected<M>) {
        if (!made) return detail::raise_error(made.error());
        return allocate(cls, std::move(*made));
      } else {
        return allocate(cls, std::move(made));
      }
    });
  }

  // Getters and setters find their qualified name through the closure slot.
  static const char* where(void* closure) {
    return static_cast<const std::string*>(closure)->c_str();
  }

  template <auto Member>
  static PyObject* get_member(PyObject* self, void* closure) {
    return guarded(where(closure), [&]() -> PyObject* {
      auto held = enter(self, false);
      if (!held) return nullptr;
      return to_result(state(self).*Member);
    });
  }

  template <auto Member>
  static int set_member(PyObject* self, PyObject* value, void* closure) {
    return guarded(
        where(closure),
        [&]() -> int {
          if (refuse_delete(value)) return -1;
          auto held = enter(self, true);
          if (!held) return -1;
          std::remove_cvref_t<decltype(state(self).*Member)> v{};
          if (!convert(value, v)) return -1;
          state(self).*Member = std::move(v);
          return 0;
        },
        -1);
  }

  template <auto Get>
  static PyObject* call_getter(PyObject* self, void* closure) {
    return guarded(where(closure), [&]() -> PyObject* {
      using First = std::tuple_element_t<0, typename detail::Fn<decltype(Get)>::Args>;
      using R = detail::Receiver<Spec, First>;
      auto held = enter(self, R::kExclusive);
      if (!held) return nullptr;
      return detail::finish([&]() -> decltype(auto) { return Get(R::get(self)); });
    });
  }

  template <auto Set>
  static int call_setter(PyObject* self, PyObject* value, void* closure) {
    return guarded(
        where(closure),
        [&]() -> int {
          if (refuse_delete(value)) return -1;
          using Args = typename detail::Fn<decltype(Set)>::Args;
          using P = std::remove_cvref_t<std::tuple_element_t<1, Args>>;
          auto held = enter(self, true);
          if (!held) return -1;
          P v{};
          if (!convert(value, v)) return -1;
          if constexpr (std::is_void_v<decltype(Set(state(self), std::move(v)))>) {
            Set(state(self), std::move(v));
            return 0;
          } else {
            auto done = Set(state(self), std::move(v));
            if (!done) {
              detail::raise_error(done.error());
              return -1;
            }
            return 0;
          }
        },
        -1);
  }

  template <auto Fn>
  static PyObject* call_repr(PyObject* self) {
    return guarded(Spec::kName, [&]() -> PyObject* {
      auto held = enter(self, false);
      if (!held) return nullptr;
      return to_result(Fn(state(self)));
    });
  }
};

// Collects a class's members while Spec::define runs, then creates the types. The tables are
// kept for the life of the process, as the types that point into them are.
template <class Spec>
class Builder {
  using C = Class<Spec>;

 public:
  template <auto Body>
  void constructor(std::initializer_list<Arg> args, const char* doc = nullptr) {
    using L = detail::Loaded<detail::ParamsOf<Body, 0>>;
    detail::CallInfo& ci = C::template info<Body>();
    if (!declare<L>(ci, Spec::kName, args)) return;
    signature_ = text_signature(Spec::kName, false, args);
    constructor_doc_ = doc;
    slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&C::template call_new<Body>)});
  }

  template <auto Body>
  void method(const char* name, std::initializer_list<Arg> args, const char* doc) {
    add_method<Body, false>(name, args, doc, METH_FASTCALL | METH_KEYWORDS);
  }

  template <auto Body>
  void static_method(const char* name, std::initializer_list<Arg> args, const char* doc) {
    add_method<Body, true>(name, args, doc, METH_FASTCALL | METH_KEYWORDS | METH_STATIC);
  }

  template <auto Get>
  void getter(const char* name, const char* doc) {
    getset_.push_back({name, &C::template call_getter<Get>, nullptr, doc, qualname(name)});
  }

  template <auto Get, auto Set>
  void property(const char* name, const char* doc) {
    getset_.push_back(
        {name, &C::template call_getter<Get>, &C::template call_setter<Set>, doc, qualname(name)});
  }

  template <auto Member>
  void member(const char* name, const char* doc) {
    getset_.push_back({name, &C::template get_member<Member>, &C::template set_member<Member>, doc,
                       qualname(name)});
  }

  template <auto Member>
  void readonly(const char* name, const char* doc) {
    getset_.push_back({name, &C::template get_member<Member>, nullptr, doc, qualname(name)});
  }

  template <auto Fn>
  void repr() {
    slots_.push_back({Py_tp_repr, reinterpret_cast<void*>(&C::template call_repr<Fn>)});
  }

  // A special slot the adapters do not cover; its function must run its body in py::guarded.
  void slot(int id, void* function) { slots_.push_back({id, function}); }

 private:
  friend class Class<Spec>;

  // Checks the declared parameters against the body's and fills `ci`; on a mismatch the class
  // is not created (SystemError at import: a fault of the declaration, found by any test).
  template <class L>
  bool declare(detail::CallInfo& ci, std::string qualified, std::initializer_list<Arg> args) {
    ci.qualname = std::move(qualified);
    ci.params.clear();
    if (args.size() != L::kCount) {
      error_ = ci.qualname + ": declared " + std::to_string(args.size()) +
               " parameters, the body takes " + std::to_string(L::kCount);
      return false;
    }
    std::size_t i = 0;
    for (const Arg& a : args) {
      if (a.default_text != nullptr && !L::kOptional[i]) {
        error_ = ci.qualname + ": parameter '" + a.name + "' has a default but a required type";
        return false;
      }
      ci.params.push_back({a.name, a.default_text == nullptr, a.keyword_only});
      ++i;
    }
    return true;
  }

  template <auto Body, bool Static>
  void add_method(const char* name, std::initializer_list<Arg> args, const char* doc, int flags) {
    using L = detail::Loaded<detail::ParamsOf<Body, Static ? 0 : 1>>;
    detail::CallInfo& ci = C::template info<Body>();
    if (!declare<L>(ci, std::string(Spec::kName) + "." + name, args)) return;
    const char* full = keep(text_signature(name, !Static, args) + "\n--\n\n" + (doc ? doc : ""));
    methods_.push_back({name, as_cfunction(&C::template call_method<Body, Static>), flags, full});
  }

  // "name($self, a, b=0, *, c=None)"
  static std::string text_signature(const char* name, bool self, std::initializer_list<Arg> args) {
    std::string out = std::string(name) + "(";
    bool first = true, keyword_only = false;
    auto sep = [&] {
      if (!first) out += ", ";
      first = false;
    };
    if (self) {
      sep();
      out += "$self";
    }
    for (const Arg& a : args) {
      if (a.keyword_only && !keyword_only) {
        sep();
        out += "*";
        keyword_only = true;
      }
      sep();
      out += a.name;
      if (a.default_text != nullptr) out += std::string("=") + a.default_text;
    }
    return out + ")";
  }

  void* qualname(const char* name) {
    return new std::string(std::string(Spec::kName) + "." + name);  // kept with the type
  }
  static const char* keep(std::string text) { return (new std::string(std::move(text)))->c_str(); }

  // A new type from the tables; they are completed on the first call and kept for the process,
  // so every interpreter's type points into the same tables.
  PyTypeObject* create() {
    if (!error_.empty()) {
      PyErr_SetString(PyExc_SystemError, error_.c_str());
      return nullptr;
    }
    if (type_slots_ == nullptr) complete();
    return create_class({Spec::kName, type_doc_, sizeof(detail::Instance<Spec>), type_slots_,
                         !signature_.empty(), detail::GcState<typename Spec::State>});
  }

  void complete() {
    if (constructor_doc_ != nullptr)
      record_doc(std::string(Spec::kName) + ".__init__", constructor_doc_);
    auto* methods = new std::vector<PyMethodDef>(methods_);
    methods->push_back({nullptr, nullptr, 0, nullptr});
    auto* getset = new std::vector<PyGetSetDef>(getset_);
    getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    auto* slots = new std::vector<PyType_Slot>(slots_);
    slots->push_back({Py_tp_dealloc, reinterpret_cast<void*>(&C::dealloc)});
    if (!methods_.empty()) slots->push_back({Py_tp_methods, methods->data()});
    if (!getset_.empty()) slots->push_back({Py_tp_getset, getset->data()});
    if (detail::GcState<typename Spec::State>) {
      slots->push_back({Py_tp_traverse, reinterpret_cast<void*>(&C::traverse)});
      slots->push_back({Py_tp_clear, reinterpret_cast<void*>(&C::clear)});
    }
    slots->push_back({0, nullptr});
    type_doc_ =
        keep(signature_.empty() ? std::string(Spec::kDoc) : signature_ + "\n--\n\n" + Spec::kDoc);
    type_slots_ = slots->data();
  }

  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getset_;
  std::vector<PyType_Slot> slots_;
  std::string signature_;  // of the constructor; empty without one
  const char* constructor_doc_ = nullptr;
  std::string error_;
  PyType_Slot* type_slots_ = nullptr;  // set by complete()
  const char* type_doc_ = nullptr;
};

template <class Spec>
PyTypeObject* Class<Spec>::build() {
  // One description per process (the GIL serialises this); each interpreter builds its type.
  static Builder<Spec>* builder = nullptr;
  if (builder == nullptr) {
    auto* made = new Builder<Spec>();
    Spec::define(*made);
    builder = made;
  }
  return builder->create();
}

}  // namespace vesk_voice::py
