// Channel (a voice channel 0..=63), ChannelMask (a 64-bit set of channels) and the pair
// (PeerId, ChannelMask) that says which channels of one remote peer the client wants to hear.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <ruvo_common/ids.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace ruvo_common::channel {

// The one failure of building a Channel: a number of 64 or more.
struct InvalidChannelError {
  // "invalid channel".
  static constexpr std::string_view text() { return "invalid channel"; }
  // "InvalidChannelError".
  static constexpr std::string_view debug_text() { return "InvalidChannelError"; }
  friend constexpr bool operator==(InvalidChannelError, InvalidChannelError) { return true; }
};

class Channel {
 public:
  static constexpr std::uint8_t kCount = 64;

  // Channel 0.
  constexpr Channel() = default;

  // The channel for 0..=63; InvalidChannelError for anything else (negative numbers too).
  template <std::integral N>
  [[nodiscard]] static constexpr std::expected<Channel, InvalidChannelError> from_number(N number) {
    if (std::cmp_less(number, 0) || std::cmp_greater_equal(number, kCount)) {
      return std::unexpected(InvalidChannelError{});
    }
    return Channel(static_cast<std::uint8_t>(number));
  }

  constexpr std::uint8_t value() const { return value_; }
  // The bit of this channel in a ChannelMask: 2^channel.
  constexpr std::uint64_t bit() const { return std::uint64_t{1} << value_; }

  friend constexpr auto operator<=>(Channel, Channel) = default;

 private:
  constexpr explicit Channel(std::uint8_t v) : value_(v) {}
  std::uint8_t value_ = 0;
};

struct ChannelMask {
  std::uint64_t bits = 0;

  constexpr ChannelMask() = default;
  constexpr explicit ChannelMask(std::uint64_t b) : bits(b) {}

  // The OR of 2^channel over `channels` (duplicates harmless, empty gives 0).
  template <class Range>
  static constexpr ChannelMask from_channels(const Range& channels) {
    ChannelMask mask;
    for (Channel c : channels) mask.bits |= c.bit();
    return mask;
  }

  constexpr bool contains(Channel c) const { return (bits & c.bit()) != 0; }

  friend constexpr auto operator<=>(ChannelMask, ChannelMask) = default;

  // "ChannelMask(<decimal>)".
  std::string debug_string() const { return "ChannelMask(" + std::to_string(bits) + ")"; }
};

// Which channels of one remote peer to deliver; peer 0 sets the default for all peers.
// Written as the two-element array [peer id, mask].
using ChannelMaskPair = std::pair<api::PeerId, ChannelMask>;

}  // namespace ruvo_common::channel
