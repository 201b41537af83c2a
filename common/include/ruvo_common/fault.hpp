// Fault: a programming fault, i.e. an invariant that the calling code broke (a coordinate that
// is not finite, a cursor read past the end, no operating-system randomness). Faults are not
// error results: they are thrown, and the binding catches them at its boundary and reports
// them to the application as faults, never as VeskError. Errors that input can cause are
// values (see error.hpp), never faults.
#pragma once

#include <stdexcept>
#include <string>

namespace ruvo_common {

class Fault : public std::logic_error {
 public:
  explicit Fault(const std::string& text) : std::logic_error(text) {}
  explicit Fault(const char* text) : std::logic_error(text) {}
};

}  // namespace ruvo_common
