// Faults of the audio engine: broken invariants, thrown as ruvo_common::Fault and turned into
// the fault exception at the Python boundary.
#pragma once

#include <ruvo_common/fault.hpp>

namespace zef::audio {

[[noreturn]] inline void fault(const char* text) { throw ruvo_common::Fault(text); }

}  // namespace zef::audio
