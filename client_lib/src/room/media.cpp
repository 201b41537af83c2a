#include <fmt/format.h>

#include <cstring>
#include <ruvo_client_lib/room/media.hpp>
#include <ruvo_client_lib/room/room.hpp>
#include <ruvo_client_lib/room/worker.hpp>
#include <ruvo_common/bytes_builder.hpp>
#include <ruvo_common/datagram/framing.hpp>
#include <ruvo_common/fault.hpp>
#include <ruvo_common/msgpack/reader.hpp>

namespace ruvo_client_lib::room {

namespace datagram = ruvo_common::datagram;
using ruvo_common::Bytes;

namespace {

MediaError unframed(const datagram::DeserializationError& e) {
  return MediaError(MediaErrorKind::Unframed, e.text());
}

// The sender named right behind the kind byte, read without the rest of the header: the
// cipher needs it to pick the peer's key before the body can be parsed.
std::optional<ruvo_common::api::PeerId> sender_of(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::nullopt;
  ruvo_common::msgpack::Reader reader(body.subspan(1));
  auto peer = reader.read_int_as<std::uint32_t>();
  if (!peer) return std::nullopt;
  return ruvo_common::api::PeerId(*peer);
}

}  // namespace

std::expected<PreparedDatagram, MediaError> MediaPath::prepare(
    std::span<const std::uint8_t> datagram, std::optional<ruvo_common::api::PeerId> own) {
  auto framed = datagram::split(datagram);
  if (!framed) return std::unexpected(unframed(framed.error()));
  PreparedDatagram out;
  out.body = framed->body;
  ruvo_common::msgpack::Reader reader(out.body);
  auto header = datagram::DatagramHeader::deserialize(reader);
  if (!header) return out;
  const auto* media = header->media_header();
  if (media) out.positions = media->positions;
  // A kind from 3 on without a media header has no header this reader knows the end of.
  if (header->kind != datagram::Kind::Other || media) out.header_size = reader.position();
  // Only media and audio headers are stamped and written anew; other kinds go out as given.
  if (header->kind != datagram::Kind::Media && header->kind != datagram::Kind::Audio) return out;
  const std::uint32_t sender = header->media.peer_id.value;
  if (own && sender != own->value) {
    if (sender != 0) {
      return std::unexpected(MediaError(
          MediaErrorKind::ClaimsOtherSender,
          fmt::format("datagram claims sender {}, but own peer id is {}", sender, own->value)));
    }
    header->media.peer_id = *own;
    out.media = std::move(header->media);
    return out;
  }
  // The server relays the header with the sender in its smallest form, and a server that
  // reads and writes it whole writes every value so; a sealed datagram authenticates its
  // header as sent, so it must go out as it will arrive (the own id given as ce 00 00 00 01,
  // say, would make it unopenable for every receiver). A header in those forms goes as given.
  if (!datagram::MediaHeader::is_smallest_form(out.body.subspan(1, out.header_size - 1))) {
    out.media = std::move(header->media);
  }
  return out;
}

std::expected<Bytes, MediaError> MediaPath::seal_and_frame(const PreparedDatagram& prepared,
                                                           ruvo_common::VarInt session_id) const {
  const auto content = prepared.body.subspan(prepared.header_size);
  // A stamped sender takes at most 4 more bytes than the 0 it replaces (the rest of a header
  // that was just read never writes longer than it was read).
  const std::size_t header_room = prepared.header_size + (prepared.media ? 4 : 0);
  // One allocation for the datagram: the prefix, the plain header and the sealed rest.
  ruvo_common::BytesBuilder out(session_id.size() + header_room + content.size() + overhead_);
  std::span<std::uint8_t> rest = out.span();
  if (!datagram::write_session_prefix(session_id, rest)) {
    throw ruvo_common::Fault("session prefix not written");
  }
  // The header goes where it stays, in the clear; the hook seals the content from the
  // caller's bytes straight behind it.
  std::size_t header_size = prepared.header_size;
  if (prepared.media) {
    // The kind byte as read, the media header anew.
    rest[0] = prepared.body[0];
    std::span<std::uint8_t> left = rest.subspan(1, header_room - 1);
    if (!prepared.media->serialize(left)) {
      throw ruvo_common::Fault("media header not written");
    }
    header_size = header_room - left.size();
  } else if (header_size != 0) {
    std::memcpy(rest.data(), prepared.body.data(), header_size);
  }
  auto sealed = cipher_->seal_datagram(header_size, content, rest);
  if (!sealed) {
    return std::unexpected(MediaError(MediaErrorKind::Sealing, std::move(sealed.error())));
  }
  return std::move(out).freeze(session_id.size() + *sealed);
}

std::optional<ReceivedDatagram> MediaPath::open(Bytes datagram) {
  auto framed = datagram::split(datagram);
  if (!framed) {
    dropped_.invalid(framed.error());
    return std::nullopt;
  }
  Bytes body = std::move(framed->body);
  // Let go of the whole, so that a body nobody else holds can be opened where it lies.
  datagram = Bytes();
  // Socket datagrams are not end-to-end encrypted; neither is a body whose sender cannot be
  // read (it fails to parse below, or is a kind read past).
  const auto sender = body.empty() || body[0] == static_cast<std::uint8_t>(datagram::Kind::Socket)
                          ? std::nullopt
                          : sender_of(body);
  if (sender) {
    auto opened = cipher_->open_datagram(*sender, std::move(body));
    if (!opened) {
      dropped_.unopenable(sender->value, opened.error());
      return std::nullopt;
    }
    body = std::move(*opened);
  }
  auto parsed = datagram::Datagram::parse(body);
  if (!parsed) {
    // One peer's bad datagram reaches every member of the room; ending the session for it
    // would make the whole room reconnect (and lose what arrives meanwhile).
    dropped_.invalid(parsed.error());
    return std::nullopt;
  }
  if (parsed->kind == datagram::Kind::Other && !parsed->has_media) return std::nullopt;
  return ReceivedDatagram{framed->session_id, std::move(body), std::move(*parsed)};
}

void MediaPath::deliver(const std::shared_ptr<Room>& room, ReceivedDatagram received) {
  const auto& downstream = room->downstream();
  if (!downstream) return;
  const auto& media = received.parsed.media;
  std::uint64_t mask;
  {
    auto hello = room->hello();
    mask = media_mask(hello->positions, media.positions.span());
  }
  const std::uint32_t stream_id =
      received.parsed.kind == datagram::Kind::Audio ? received.parsed.audio.ssrc_id : 0;
  const std::uint32_t peer_id = media.peer_id.value;
  downstream->emit_media(room, peer_id, stream_id, mask, received.session_id,
                         std::move(received.body), std::move(received.parsed));
}

}  // namespace ruvo_client_lib::room
