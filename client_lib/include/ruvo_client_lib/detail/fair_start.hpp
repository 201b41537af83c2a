// fair_start: a uniformly random index below n, from a per-thread generator seeded once from
// the operating system. Waiting points that serve several sources start each round there.
#pragma once

#include <cstddef>

namespace ruvo_client_lib::detail {

std::size_t fair_start(std::size_t n);

}  // namespace ruvo_client_lib::detail
