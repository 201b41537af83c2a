/*
 * Puts a session id as a VarInt prefix in front of a datagram body and splits it off again. The
 * split either gives a view over the same bytes or a Bytes slice past the prefix.
 */
#include <bit>
#include <ruvo_common/datagram/framing.hpp>

namespace ruvo_common::datagram {

void write_session_prefix(VarInt session_id, std::vector<std::uint8_t>& out) {
  session_id.encode(out);
}

// Writes the value big-endian from the last byte backwards, then sets the length code. For
// example, n = 2 gives countr_zero(2) = 1, which ORs 0x40 into the first byte. If the span is too
// short, it returns false and leaves both the span and its bytes untouched.
bool write_session_prefix(VarInt session_id, std::span<std::uint8_t>& out) {
  const std::size_t n = session_id.size();
  if (out.size() < n) return false;
  std::uint64_t v = session_id.value();
  for (std::size_t i = n; i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  // The length in the top two bits of the first byte: 00, 01, 10, 11 for 1, 2, 4, 8 bytes.
  out[0] |= static_cast<std::uint8_t>(std::countr_zero(n) << 6);
  // Moves the caller's span past the prefix, so the body is written straight after it.
  out = out.subspan(n);
  return true;
}

[[nodiscard]] std::expected<FramedView, DeserializationError> split(
    std::span<const std::uint8_t> datagram) {
  auto prefix = VarInt::decode(datagram);
  // An empty datagram, or one shorter than the length its first byte announces, is reported as
  // Invalid.
  if (!prefix) return std::unexpected(errors::invalid("session prefix cut short"));
  return FramedView{prefix->value, prefix->size, datagram.subspan(prefix->size)};
}

[[nodiscard]] std::expected<Framed, DeserializationError> split(const Bytes& datagram) {
  auto view = split(datagram.span());
  if (!view) return std::unexpected(view.error());
  return Framed{view->session_id, view->prefix_size, datagram.slice_from(view->prefix_size)};
}

Bytes frame(VarInt session_id, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(session_id.size() + body.size());
  write_session_prefix(session_id, out);
  out.insert(out.end(), body.begin(), body.end());
  return Bytes::from_vector(std::move(out));
}

}  // namespace ruvo_common::datagram
