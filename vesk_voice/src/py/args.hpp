// Binding of fast-call arguments (METH_FASTCALL | METH_KEYWORDS) to named parameters, with the
// interpreter's own wording for missing, unexpected, duplicated and surplus arguments.
//
//   constexpr Param kParams[] = {{"x"}, {"y"}, {"z"}, {"channel", kOptional}};
//   constexpr Signature kSig{"VeskEncoder.set_position", kParams};
//   PyObject* a[4];                              // borrowed; nullptr where not given
//   if (!bind_args(kSig, args, nargs, kwnames, a)) return nullptr;
#pragma once

#include <span>

#include "py/ref.hpp"

namespace vesk_voice::py {

inline constexpr bool kOptional = false;

struct Param {
  const char* name;
  bool required = true;
  bool keyword_only = false;  // keyword-only parameters come after all positional ones
};

struct Signature {
  const char* function;  // as shown in errors: "VeskConnectionPool.join_room"
  std::span<const Param> params;
};

// Fills out[i] (borrowed) for each parameter, nullptr for an absent optional one. On failure
// raises TypeError and returns false. `out` must have one slot per parameter.
[[nodiscard]] bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, std::span<PyObject*> out);

}  // namespace vesk_voice::py
