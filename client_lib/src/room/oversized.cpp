#include <ruvo_client_lib/room/oversized.hpp>
#include <ruvo_common/log.hpp>
#include <ruvo_common/msgpack/skip.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <ruvo_common/room_stream/codec.hpp>
#include <string_view>
#include <vector>

namespace ruvo_client_lib::room {

namespace {

constexpr std::string_view kLogTarget = "ruvo_client_lib::room::dropped";

// A big-endian field of `width` bytes at `pos`, moved past; none when cut off.
std::optional<std::uint64_t> field(std::span<const std::uint8_t> data, std::size_t& pos,
                                   std::size_t width) {
  if (data.size() - pos < width) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | data[pos + i];
  pos += width;
  return v;
}

std::optional<std::uint64_t> map_header(std::span<const std::uint8_t> data, std::size_t& pos) {
  if (pos >= data.size()) return std::nullopt;
  const std::uint8_t marker = data[pos++];
  if (marker >= 0x80 && marker <= 0x8F) return marker & 0x0Fu;
  if (marker == 0xDE) return field(data, pos, 2);
  if (marker == 0xDF) return field(data, pos, 4);
  return std::nullopt;
}

// A whole string at `pos`, moved past; none for anything else.
std::optional<std::string_view> string(std::span<const std::uint8_t> data, std::size_t& pos) {
  if (pos >= data.size()) return std::nullopt;
  const std::uint8_t marker = data[pos++];
  std::optional<std::uint64_t> length;
  if (marker >= 0xA0 && marker <= 0xBF) length = marker & 0x1Fu;
  if (marker == 0xD9) length = field(data, pos, 1);
  if (marker == 0xDA) length = field(data, pos, 2);
  if (marker == 0xDB) length = field(data, pos, 4);
  if (!length || data.size() - pos < *length) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(data.data() + pos),
                        static_cast<std::size_t>(*length));
  pos += static_cast<std::size_t>(*length);
  return text;
}

}  // namespace

void OversizedEvents::passed_over(Clock::time_point now) {
  const std::uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!ruvo_common::log::enabled(ruvo_common::log::Level::Warn)) return;
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep next = next_log_.load(std::memory_order_relaxed);
  // Of drops racing on several threads, only the one that moves the time on logs.
  while (at >= next) {
    const Clock::rep after = (now + kLogInterval).time_since_epoch().count();
    if (next_log_.compare_exchange_weak(next, after, std::memory_order_relaxed)) {
      ruvo_common::log::warn(kLogTarget,
                             "dropped a room event larger than {} bytes; {} dropped so far",
                             ruvo_common::room_stream::kMaxValueBytes, n);
      return;
    }
  }
}

std::optional<ruvo_common::Bytes> peer_event_without_user_data(std::span<const std::uint8_t> head) {
  std::size_t pos = 0;
  auto outer = map_header(head, pos);
  if (!outer || *outer == 0) return std::nullopt;
  auto name = string(head, pos);
  if (!name || (*name != "PeerJoined" && *name != "PeerChanged")) return std::nullopt;
  auto entries = map_header(head, pos);
  if (!entries) return std::nullopt;
  const std::size_t first = pos;
  for (std::uint64_t i = 0; i < *entries; ++i) {
    const std::size_t entry = pos;
    auto key = string(head, pos);
    if (!key) return std::nullopt;
    auto passed = ruvo_common::msgpack::skip_whole(head, pos);
    if (passed) continue;
    if (*key != "user_data" || !passed.error().end_of_input()) return std::nullopt;
    std::vector<std::uint8_t> out;
    ruvo_common::msgpack::Writer w(out);
    w.map_header(1).str(*name).map_header(static_cast<std::size_t>(i));
    w.raw(head.subspan(first, entry - first));
    return ruvo_common::Bytes::from_vector(std::move(out));
  }
  return std::nullopt;  // the event itself is whole: what runs past lies elsewhere
}

}  // namespace ruvo_client_lib::room
