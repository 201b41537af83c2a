// The session prefix of a datagram: every QUIC datagram of a room session starts with the
// session's id as a QUIC variable-length integer (1, 2, 4 or 8 bytes, the top two bits of the
// first byte giving the length), followed by the datagram proper (kind byte, header, content).
// This is the one place that writes and splits it; everything else works on the body.
//
//   std::vector<std::uint8_t> out;
//   datagram::write_session_prefix(session_id, out);   // then the body
//   auto framed = datagram::split(received);           // session id + body slice
#pragma once

#include <cstdint>
#include <expected>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/datagram/error.hpp>
#include <ruvo_common/varint.hpp>
#include <span>
#include <vector>

namespace ruvo_common::datagram {

// Appends the shortest form of `session_id`.
void write_session_prefix(VarInt session_id, std::vector<std::uint8_t>& out);
// Into the front of `out`, which then holds what is left; false (nothing written) when the
// prefix does not fit.
[[nodiscard]] bool write_session_prefix(VarInt session_id, std::span<std::uint8_t>& out);

struct Framed {
  std::uint64_t session_id = 0;
  std::size_t prefix_size = 0;  // bytes the prefix took: 1, 2, 4 or 8
  Bytes body;                   // a slice of the received bytes, from the kind byte on
};

// The prefix read off the front of `datagram`, the rest as a slice (no copy). An empty
// datagram, or one shorter than its prefix says, is Invalid "session prefix cut short".
[[nodiscard]] std::expected<Framed, DeserializationError> split(const Bytes& datagram);

// The same over borrowed bytes: the body is a view into `datagram`.
struct FramedView {
  std::uint64_t session_id = 0;
  std::size_t prefix_size = 0;
  std::span<const std::uint8_t> body;
};
[[nodiscard]] std::expected<FramedView, DeserializationError> split(
    std::span<const std::uint8_t> datagram);

// `session_id`'s prefix followed by `body`, in one new buffer.
[[nodiscard]] Bytes frame(VarInt session_id, std::span<const std::uint8_t> body);

}  // namespace ruvo_common::datagram
