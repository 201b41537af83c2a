// VeskTokenGenerator: access keys and signed access tokens for the application's server side.
#pragma once

#include "py/ref.hpp"

namespace vesk_voice::token_generator {

// The class, created once per process; borrowed, nullptr with an error.
PyTypeObject* token_generator_class();

}  // namespace vesk_voice::token_generator
