// The one boundary between C++ and the interpreter. Every call that enters the binding from
// Python runs its whole C++ part inside `guarded`, so no C++ exception crosses the C API:
//
//   ruvo_common::Fault              -> the fault exception, with the fault's text
//   std::bad_alloc, std::length_error -> MemoryError
//   any other exception             -> the fault exception "unexpected error in {where}: {what}"
//
// The forced unwind that ends a thread asking for the GIL during interpreter finalization is
// let through (swallowing it would abort the process).
//
//   return py::guarded("VeskEncoder.push", [&]() -> PyObject* { ...; return result; });
//   return py::guarded("VeskAudioEncoderConfig.stereo", [&] { ...; return 0; }, -1);
#pragma once

#include <string_view>
#include <type_traits>

#include "py/ref.hpp"

namespace vesk_voice::py {

// Raises the Python exception for the C++ exception being handled; call only inside a catch
// block. `where` names the call ("VeskEncoder.push") for unexpected exceptions.
void raise_current_exception(std::string_view where);

template <class F, class R = std::invoke_result_t<F&>>
R guarded(std::string_view where, F&& body, R failure = R{}) {
  try {
    return body();
  } catch (...) {
    // Rethrows a forced unwind; raises the Python exception for everything else.
    raise_current_exception(where);
  }
  return failure;
}

}  // namespace vesk_voice::py
