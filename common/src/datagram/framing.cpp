#include <ruvo_common/datagram/framing.hpp>

namespace ruvo_common::datagram {

void write_session_prefix(VarInt session_id, std::vector<std::uint8_t>& out) {
  session_id.encode(out);
}

std::expected<FramedView, DeserializationError> split(std::span<const std::uint8_t> datagram) {
  auto prefix = VarInt::decode(datagram);
  if (!prefix) return std::unexpected(errors::invalid("session prefix cut short"));
  return FramedView{prefix->value, prefix->size, datagram.subspan(prefix->size)};
}

std::expected<Framed, DeserializationError> split(const Bytes& datagram) {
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
