// The five enumeration classes: fixed members with small integer values, one Python object per
// member per interpreter, int(), repr "Class.Member", == and != against members of
// the same class and integers; no hash, no ordering, no __index__.
#pragma once

#include <cstdint>
#include <span>

#include "py/ref.hpp"

namespace vesk_voice::enums {

struct Member {
  const char* name;
  int8_t value;
  const char* doc = nullptr;  // the member's description, where it has one
};

class EnumClass {
 public:
  constexpr EnumClass(const char* name, const char* doc, std::span<const Member> members)
      : name_(name), doc_(doc), members_(members) {}

  const char* name() const { return name_; }
  std::span<const Member> members() const { return members_; }

  // The class, built with all its members on first use in each interpreter; borrowed, nullptr
  // with an error.
  PyTypeObject* type() const;

  // The one object of the member with `value` in this interpreter (new reference), or nullptr
  // with an error (SystemError for a value the class does not have: a fault of the caller).
  PyObject* member(int8_t value) const;

  // Accepts only a member of this very class (TypeError otherwise, no note); see py::arg for
  // the argument form.
  [[nodiscard]] bool from_py(PyObject* obj, int8_t& value) const;

 private:
  static PyObject* build(const void* key);
  PyObject* objects() const;  // borrowed tuple (class, members...), nullptr with an error

  const char* name_;
  const char* doc_;
  std::span<const Member> members_;
  mutable bool docs_recorded_ = false;
};

EnumClass& effect_type();              // VeskEffectType: Vad 0, Apm 1, Vi 2, Custom 3
EnumClass& noise_suppression_level();  // VeskNoiseSuppressionLevel: None 0 .. VeryHigh 4
EnumClass& gain_controller_version();  // VeskGainControllerVersion: None 0, V1 1, V2 2
EnumClass& socket_type();              // VeskSocketType: Reliable 0, Unreliable 1
EnumClass& crypto_peer_status();       // VeskCryptoPeerStatus: PasswordMismatch -1 .. Encrypted 2

// Type getters for the module's registration table.
PyTypeObject* effect_type_class();
PyTypeObject* noise_suppression_level_class();
PyTypeObject* gain_controller_version_class();
PyTypeObject* socket_type_class();
PyTypeObject* crypto_peer_status_class();

}  // namespace vesk_voice::enums

namespace vesk_voice::enums {

// An argument that must be a member of one enumeration class, by its value:
//   void set_level(Config& c, enums::MemberOf<enums::noise_suppression_level> level);
template <EnumClass& (*Cls)()>
struct MemberOf {
  int8_t value = 0;
};
template <EnumClass& (*Cls)()>
[[nodiscard]] bool convert(PyObject* obj, MemberOf<Cls>& out) {
  return Cls().from_py(obj, out.value);
}

}  // namespace vesk_voice::enums
