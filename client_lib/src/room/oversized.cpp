/*
 * Keeps count of room events dropped for being too large and warns about them, at most as often as
 * the log throttle allows. peer_event_without_user_data takes the leading bytes of a PeerJoined or
 * PeerChanged event whose user_data value runs past the end of those bytes. It rebuilds the event
 * from the entries that come before user_data.
 */
#include <ruvo_client_lib/room/oversized.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/msgpack/reader.hpp>
#include <ruvo_common/msgpack/skip.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <ruvo_common/room_stream/codec.hpp>
#include <string_view>
#include <vector>

namespace ruvo_client_lib::room {

namespace {
constexpr std::string_view kLogTarget = "ruvo_client_lib::room::dropped";
}  // namespace

void OversizedEvents::passed_over(Clock::time_point now) {
  // The drop is counted before the log level is checked, so the total stays right while warnings
  // are off; n is the total including this drop.
  const std::uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!ruvo_common::log::enabled(ruvo_common::log::Level::Warn)) return;
  if (log_throttle_.may_log(now)) {
    ruvo_common::log::warn(kLogTarget,
                           "dropped a room event larger than {} bytes; {} dropped so far",
                           ruvo_common::room_stream::kMaxValueBytes, n);
  }
}

std::optional<ruvo_common::Bytes> peer_event_without_user_data(std::span<const std::uint8_t> head) {
  ruvo_common::msgpack::Reader r(head);
  auto outer = r.read_map_header();
  if (!outer || *outer == 0) return std::nullopt;
  auto name_bytes = r.read_str();
  if (!name_bytes) return std::nullopt;
  const std::string_view name(reinterpret_cast<const char*>(name_bytes->data()),
                              name_bytes->size());
  if (name != "PeerJoined" && name != "PeerChanged") return std::nullopt;
  auto entries = r.read_map_header();
  if (!entries) return std::nullopt;
  const std::size_t first = r.position();
  // Each value is skipped whole. The first entry whose value cannot be skipped decides the result.
  for (std::uint32_t i = 0; i < *entries; ++i) {
    const std::size_t entry = r.position();
    auto key = r.read_str();
    if (!key) return std::nullopt;
    std::size_t pos = r.position();
    auto passed = ruvo_common::msgpack::skip_whole(head, pos);
    if (passed) {
      r.set_position(pos);
      continue;
    }
    const std::string_view key_text(reinterpret_cast<const char*>(key->data()), key->size());
    // Only a user_data value cut off by the end of head is dropped. Any other broken or cut-off
    // entry yields nothing.
    if (key_text != "user_data" || !passed.error().end_of_input()) return std::nullopt;
    std::vector<std::uint8_t> out;
    ruvo_common::msgpack::Writer w(out);
    // Keeps the i entries read before user_data. For example, peer_id then user_data (i = 1)
    // becomes {name: {peer_id}}. Entries after user_data are lost with it.
    w.map_header(1).str(name).map_header(static_cast<std::size_t>(i));
    w.raw(head.subspan(first, entry - first));
    return ruvo_common::Bytes::from_vector(std::move(out));
  }
  return std::nullopt;  // the event itself is whole: what runs past lies elsewhere
}

}  // namespace ruvo_client_lib::room
