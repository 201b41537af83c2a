// PeerId: a peer of a room. 0 stands for a peer id not assigned yet (the own id before the
// join, the sender of a datagram the encoder wrote); the type itself does not forbid it.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace ruvo_common::api {

struct PeerId {
  std::uint32_t value = 0;

  constexpr PeerId() = default;
  constexpr explicit PeerId(std::uint32_t v) : value(v) {}

  friend constexpr auto operator<=>(PeerId, PeerId) = default;

  // The plain decimal number, e.g. "5".
  std::string to_string() const { return std::to_string(value); }
  // "PeerId(5)".
  std::string debug_string() const { return fmt::format("PeerId({})", value); }
};

}  // namespace ruvo_common::api

template <>
struct std::hash<ruvo_common::api::PeerId> {
  std::size_t operator()(ruvo_common::api::PeerId id) const noexcept {
    return std::hash<std::uint32_t>{}(id.value);
  }
};

// Formats as the plain number.
template <>
struct fmt::formatter<ruvo_common::api::PeerId> : fmt::formatter<std::uint32_t> {
  template <class Ctx>
  auto format(ruvo_common::api::PeerId id, Ctx& ctx) const {
    return fmt::formatter<std::uint32_t>::format(id.value, ctx);
  }
};
