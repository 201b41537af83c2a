/*
 * Builds small enum-like Python classes from constant member tables. Each EnumClass global holds a
 * name, a doc and a table. Per interpreter, build creates a class whose instances are
 * MemberObjects, one per member, set as class attributes and cached in a tuple that objects()
 * reaches through py::interpreter_object. member() and from_py convert between int8 values and
 * these single objects. Members repr as Class.Name, convert with int(), compare equal to the same
 * value or an int, have no ordering and cannot be hashed.
 */
#include "enums.hpp"

#include <string>

#include "py/convert.hpp"
#include "py/docs.hpp"
#include "py/exception.hpp"
#include "py/guard.hpp"
#include "py/interpreter.hpp"
#include "py/type.hpp"

namespace vesk_voice::enums {
namespace {

// value is the member's number; cls points back at the global EnumClass, which lives for the whole
// process.
struct MemberObject {
  PyObject_HEAD int8_t value;
  uint8_t index;  // into the class's member table, for repr
  const EnumClass* cls;
};

MemberObject* as_member(PyObject* self) { return reinterpret_cast<MemberObject*>(self); }

// For example, VeskEffectType.Apm.
PyObject* member_repr(PyObject* self) {
  MemberObject* m = as_member(self);
  return PyUnicode_FromFormat("%s.%s", m->cls->name(), m->cls->members()[m->index].name);
}

// For example, int(VeskCryptoPeerStatus.PasswordMismatch) is -1.
PyObject* member_int(PyObject* self) { return PyLong_FromLong(as_member(self)->value); }

// The slots run inside the boundary guard like every other entry from Python.
template <auto Slot, class... A>
PyObject* guarded_slot(PyObject* self, A... args) {
  // Uses the class name as the guard's label.
  return py::guarded(Py_TYPE(self)->tp_name, [&] { return Slot(self, args...); });
}

// Same class: compare values. An int (or anything with __index__) within 64 bits: compare with
// the value. Everything else, and all orderings: NotImplemented.
PyObject* member_richcompare(PyObject* self, PyObject* other, int op) {
  // Returning NotImplemented for <, > and the like makes Python raise TypeError for ordering.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long long mine = as_member(self)->value;
  long long theirs;
  // Exact type only, so members of another enum class fall to the last branch and are never equal.
  if (Py_TYPE(other) == Py_TYPE(self)) {
    theirs = as_member(other)->value;
  } else if (PyLong_Check(other) || PyIndex_Check(other)) {
    // Goes through __index__, so int subclasses and index-like objects compare by value. A value
    // beyond 64 bits, for example 2**70, overflows and is not equal.
    py::PyRef index{PyNumber_Index(other)};
    int overflow = 0;
    theirs = index ? PyLong_AsLongLongAndOverflow(index.get(), &overflow) : -1;
    if (!index || overflow != 0 || (theirs == -1 && PyErr_Occurred())) {
      PyErr_Clear();  // comparing never raises: a failed conversion is simply not equal
      Py_RETURN_NOTIMPLEMENTED;
    }
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  // != is the negation of ==, for example Apm != 1 is False.
  return py::to_py((mine == theirs) == (op == Py_EQ));
}

// Member slots. Hashing is disabled, so members cannot be dict keys or set elements.
PyType_Slot member_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(guarded_slot<member_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(guarded_slot<member_richcompare, PyObject*, int>)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_nb_int, reinterpret_cast<void*>(guarded_slot<member_int>)},
    {0, nullptr},
};

// Values must fit int8, and index is stored as uint8; a third field, when present, is the member's
// doc.
constexpr Member kEffectTypes[] = {{"Vad", 0}, {"Apm", 1}, {"Vi", 2}, {"Custom", 3}};
constexpr Member kNoiseSuppressionLevels[] = {
    {"None", 0}, {"Low", 1}, {"Moderate", 2}, {"High", 3}, {"VeryHigh", 4}};
constexpr Member kGainControllerVersions[] = {{"None", 0}, {"V1", 1}, {"V2", 2}};
constexpr Member kSocketTypes[] = {
    {"Reliable", 0, "Ordered and retransmitted, carried over a QUIC stream"},
    {"Unreliable", 1, "Fire and forget, carried in datagrams"}};
constexpr Member kCryptoPeerStatuses[] = {
    {"PasswordMismatch", -1, "Peer is using a different password"},
    {"Unknown", 0, "Encryption status not yet determined"},
    {"Unencrypted", 1, "Peer is not using encryption"},
    {"Encrypted", 2, "Peer is using the same password (secure)"}};

// The classes and their members exist once per process.
EnumClass g_effect_type{"VeskEffectType", "Type of an effect in the pipeline.", kEffectTypes};
EnumClass g_noise_suppression_level{
    "VeskNoiseSuppressionLevel",
    "Noise suppression level for APM. `None` disables noise suppression.", kNoiseSuppressionLevels};
EnumClass g_gain_controller_version{
    "VeskGainControllerVersion",
    "Gain controller version for APM. `None` disables automatic gain control.",
    kGainControllerVersions};
EnumClass g_socket_type{"VeskSocketType", "Delivery guarantee of a socket.", kSocketTypes};
EnumClass g_crypto_peer_status{
    "VeskCryptoPeerStatus",
    "Encryption status of a peer in an encrypted room.\n\n"
    "Use this to determine whether communication with a specific peer is secure.",
    kCryptoPeerStatuses};

}  // namespace

// Per interpreter: a tuple of the class and its member objects, in member order.
PyObject* EnumClass::build(const void* key) {
  // key is the EnumClass itself, handed over by objects().
  const auto& self = *static_cast<const EnumClass*>(key);
  const auto members = self.members_;
  py::PyRef type{reinterpret_cast<PyObject*>(
      py::create_class({self.name_, self.doc_, sizeof(MemberObject), member_slots}))};
  if (!type) return nullptr;
  auto* cls = reinterpret_cast<PyTypeObject*>(type.get());
  // Slot 0 holds the class and slots 1..n hold the members in table order, the layout type() and
  // member() index into.
  py::PyRef all{PyTuple_New(static_cast<Py_ssize_t>(members.size()) + 1)};
  if (!all) return nullptr;
  // The tuple takes over the class reference; cls stays valid because the tuple keeps the class
  // alive.
  PyTuple_SET_ITEM(all.get(), 0, type.release());
  for (size_t i = 0; i < members.size(); ++i) {
    // On failure, the partly filled tuple and the class are released by all's PyRef.
    PyObject* obj = cls->tp_alloc(cls, 0);
    if (obj == nullptr) return nullptr;
    as_member(obj)->value = members[i].value;
    as_member(obj)->index = static_cast<uint8_t>(i);
    as_member(obj)->cls = &self;
    PyTuple_SET_ITEM(all.get(), static_cast<Py_ssize_t>(i) + 1, obj);
    // The class is immutable to Python; its members are filled in here, once.
    if (PyDict_SetItemString(cls->tp_dict, members[i].name, obj) < 0) return nullptr;
  }
  // Required after writing tp_dict directly, so that cached attribute lookups see the new members.
  PyType_Modified(cls);
  // build runs once per interpreter, but member docs are recorded only on the first run in the
  // process.
  if (!self.docs_recorded_) {
    for (const Member& m : members) {
      if (m.doc != nullptr) py::record_doc(std::string(self.name_) + "." + m.name, m.doc);
    }
    self.docs_recorded_ = true;
  }
  return all.release();
}

// Returns this interpreter's cached tuple, which type() and member() use without taking a
// reference.
PyObject* EnumClass::objects() const { return py::interpreter_object(this, &build); }

PyTypeObject* EnumClass::type() const {
  PyObject* all = objects();
  // The class sits in slot 0 of the tuple.
  return all == nullptr ? nullptr : reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(all, 0));
}

// Returns a new reference to the single member object with this value, found by linear scan. For
// example, noise_suppression_level().member(3) gives High, and an unknown value raises
// SystemError.
PyObject* EnumClass::member(int8_t value) const {
  PyObject* all = objects();
  if (all == nullptr) return nullptr;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].value == value) {
      return Py_NewRef(PyTuple_GET_ITEM(all, static_cast<Py_ssize_t>(i) + 1));
    }
  }
  PyErr_Format(PyExc_SystemError, "%s has no member with value %d", name_, value);
  return nullptr;
}

// Accepts only an object whose type is exactly this interpreter's class; plain ints are rejected
// with a not-an-instance error.
bool EnumClass::from_py(PyObject* obj, int8_t& value) const {
  PyTypeObject* cls = type();
  if (cls == nullptr) return false;
  if (Py_TYPE(obj) != cls) return py::raise_not_instance(obj, name_);
  value = as_member(obj)->value;
  return true;
}

// Accessors for the global EnumClass objects, which the rest of the binding uses for conversions.
EnumClass& effect_type() { return g_effect_type; }
EnumClass& noise_suppression_level() { return g_noise_suppression_level; }
EnumClass& gain_controller_version() { return g_gain_controller_version; }
EnumClass& socket_type() { return g_socket_type; }
EnumClass& crypto_peer_status() { return g_crypto_peer_status; }

// Each returns the class for the current interpreter, creating it on first use, or nullptr with an
// error set.
PyTypeObject* effect_type_class() { return g_effect_type.type(); }
PyTypeObject* noise_suppression_level_class() { return g_noise_suppression_level.type(); }
PyTypeObject* gain_controller_version_class() { return g_gain_controller_version.type(); }
PyTypeObject* socket_type_class() { return g_socket_type.type(); }
PyTypeObject* crypto_peer_status_class() { return g_crypto_peer_status.type(); }

}  // namespace vesk_voice::enums
