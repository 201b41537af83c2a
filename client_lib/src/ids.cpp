/*
 * Hands out process-wide ids from an atomic counter that starts at 1. Relaxed ordering still gives
 * each caller a distinct value.
 */
#include <atomic>
#include <ruvo_client_lib/ids.hpp>

namespace ruvo_client_lib::ids {

namespace {
std::atomic<std::uint32_t> NEXT_ID{1};
}  // namespace

std::uint32_t next_id() { return NEXT_ID.fetch_add(1, std::memory_order_relaxed); }

}  // namespace ruvo_client_lib::ids
