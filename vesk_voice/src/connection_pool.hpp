// VeskConnectionPool: the Python handle of one connection pool of the room client, with its
// thread; joins rooms and shuts them all down.
#pragma once

#include "py/ref.hpp"

namespace vesk_voice::connection_pool {

// The class, created once per process; borrowed, nullptr with an error.
PyTypeObject* connection_pool_class();

}  // namespace vesk_voice::connection_pool
