// SocketAddress: the 64-bit address of a peer-to-peer socket, packing a reply flag, the
// remote peer id and a 20-bit port into the low 53 bits (so it stays exact as a JSON number).
//
//   bit 0       reply flag         bits 12-23  port bits 3-14
//   bits 1-4    peer id bits 0-3   bits 24-31  peer id bits 8-15
//   bits 5-7    port bits 0-2      bits 32-36  port bits 15-19
//   bits 8-11   peer id bits 4-7   bits 37-52  peer id bits 16-31
//
// Example: peer 5, port 443, reply gives 225387.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <ruvo_common/ids.hpp>

namespace ruvo_common::api {

struct SocketAddress {
  static constexpr std::uint32_t kMaxPort = (1u << 20) - 1;  // 1048575
  static constexpr std::uint64_t kValidBits = (std::uint64_t{1} << 53) - 1;

  std::uint64_t value = 0;

  constexpr SocketAddress() = default;
  constexpr explicit SocketAddress(std::uint64_t v) : value(v) {}

  // Places the bits as in the table; nullopt for a port above kMaxPort.
  static constexpr std::optional<SocketAddress> pack(PeerId remote, std::uint32_t port,
                                                     bool is_reply) {
    if (port > kMaxPort) return std::nullopt;
    const std::uint64_t p = remote.value;
    const std::uint64_t q = port;
    std::uint64_t v = is_reply ? 1 : 0;
    v |= (p & 0xF) << 1;
    v |= (q & 0x7) << 5;
    v |= ((p >> 4) & 0xF) << 8;
    v |= ((q >> 3) & 0xFFF) << 12;
    v |= ((p >> 8) & 0xFF) << 24;
    v |= ((q >> 15) & 0x1F) << 32;
    v |= ((p >> 16) & 0xFFFF) << 37;
    return SocketAddress(v);
  }

  constexpr bool is_reply() const { return (value & 1) != 0; }

  // A copy with bit 0 set to `reply`, bits 1-52 kept and bits 53-63 cleared.
  constexpr SocketAddress set_is_reply(bool reply) const {
    return SocketAddress((value & kValidBits & ~std::uint64_t{1}) | (reply ? 1 : 0));
  }

  constexpr PeerId remote_peer_id() const {
    const std::uint64_t v = value;
    const std::uint64_t p = ((v >> 1) & 0xF) | (((v >> 8) & 0xF) << 4) | (((v >> 24) & 0xFF) << 8) |
                            (((v >> 37) & 0xFFFF) << 16);
    return PeerId(static_cast<std::uint32_t>(p));
  }

  // 0 to 1048575.
  constexpr std::uint32_t port() const {
    const std::uint64_t v = value;
    const std::uint64_t q =
        ((v >> 5) & 0x7) | (((v >> 12) & 0xFFF) << 3) | (((v >> 32) & 0x1F) << 15);
    return static_cast<std::uint32_t>(q);
  }

  friend constexpr auto operator<=>(SocketAddress, SocketAddress) = default;
};

}  // namespace ruvo_common::api

template <>
struct std::hash<ruvo_common::api::SocketAddress> {
  std::size_t operator()(ruvo_common::api::SocketAddress a) const noexcept {
    return std::hash<std::uint64_t>{}(a.value);
  }
};
