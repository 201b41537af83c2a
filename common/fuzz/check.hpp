// check(): a broken invariant in a fuzz target reports where and aborts, so that the fuzz
// driver keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace ruvo_common::fuzz {

inline void check(bool ok, std::source_location where = std::source_location::current()) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken at %s:%u\n", where.file_name(),
                 static_cast<unsigned>(where.line()));
    std::abort();
  }
}

}  // namespace ruvo_common::fuzz
