// The process-wide id counter: every connection pool, connection attempt, room and socket
// takes the next value. The first value is 1; the counter wraps after 4294967295.
#pragma once

#include <cstdint>

namespace ruvo_client_lib::ids {

// The number of one connection attempt, unique for the life of the process (until the
// counter wraps).
using ConnectionId = std::uint32_t;

// Takes the next value of the counter (any thread).
std::uint32_t next_id();

}  // namespace ruvo_client_lib::ids
