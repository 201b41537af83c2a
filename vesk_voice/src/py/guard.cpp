#include "py/guard.hpp"

#include <cxxabi.h>

#include <exception>
#include <new>
#include <ruvo_common/fault.hpp>
#include <stdexcept>
#include <string>

#include "py/exception.hpp"

namespace vesk_voice::py {
namespace {

// Exceptions other than faults and memory failures are programming faults of the binding.
void raise_unexpected(std::string_view where, const char* what) {
  try {
    std::string text = "unexpected error in " + std::string(where);
    if (what != nullptr) text += std::string(": ") + what;
    raise_fault(text);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
}

}  // namespace

// The forced unwind has no C++ object, so its handler binds a null reference: the documented way
// to let it through, which the null check of the undefined-behaviour sanitizer reports.
__attribute__((no_sanitize("null"))) void raise_current_exception(std::string_view where) {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // a thread being ended during finalization: must unwind
  } catch (const ruvo_common::Fault& fault) {
    raise_fault(fault.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A size beyond what a container can hold: the same failure as running out of memory.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_unexpected(where, e.what());
  } catch (...) {
    raise_unexpected(where, nullptr);
  }
}

}  // namespace vesk_voice::py
