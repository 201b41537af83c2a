// The limit of concurrently open peer-opened uni streams.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstdint>

namespace ruvo_common::quic::detail {

// ngtcp2 only adds credit, and in 0.12.1 never closes peer-opened uni streams, so "ended" is
// our own event and lowering the limit withholds refills.
struct UniCredit {
  std::uint32_t open = 0;
  std::uint32_t limit = 20;
  std::uint32_t withheld = 0;
  void on_new() { ++open; }
  void on_end(ngtcp2_conn* c) {
    if (open > 0) --open;
    grant(c, 1);
  }
  void set_limit(ngtcp2_conn* c, std::uint32_t l) {
    if (l > limit) {
      grant(c, l - limit);
    } else {
      withheld += limit - l;
    }
    limit = l;
  }
  void grant(ngtcp2_conn* c, std::uint32_t n) {
    std::uint32_t eat = std::min(n, withheld);
    withheld -= eat;
    if (n > eat) ngtcp2_conn_extend_max_streams_uni(c, n - eat);
  }
};

}  // namespace ruvo_common::quic::detail
