// The one way into webrtc-audio-processing's header: include this, never the library's header.
//
// The library's Config finds each option by the address of a static variable inside a template
// of its header. Built with hidden visibility, our copy of that variable stays private to the
// module, the library looks up its own and never sees what we set: the extended filter and the
// experimental gain control off stayed at the library's defaults. With default visibility both
// copies are one. Where two units instantiate the template, the linker keeps the more hidden
// visibility of the two, so a single unit that included the header without the pragma would
// undo it for all: the tests read the options back from the library.
#pragma once

#pragma GCC visibility push(default)
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#pragma GCC visibility pop
