// VeskDecoder: the Python handle on one voice decoder of the audio engine, bound to the thread
// that created it. Datagrams of one remote peer in, PCM at the application's format out.
#pragma once

#include "py/ref.hpp"

namespace vesk_voice::decoder {

PyTypeObject* decoder_class();

}  // namespace vesk_voice::decoder
