/*
 * Writes and reads datagrams made of a single kind byte, a header for that kind, then a body.
 * Media and audio datagrams share a media header (a peer id and a list of positions), and audio
 * adds the audio content map. Socket datagrams carry an address, priority and label followed by a
 * raw payload that runs to the end. Each writer is a template over the output, so the same code
 * fills a fixed slice or a growing vector. DatagramHeader::deserialize reads the kind and header,
 * Datagram::deserialize then reads the body, and parse runs both.
 */
#include <algorithm>
#include <array>
#include <ruvo_common/datagram/datagram.hpp>
#include <ruvo_common/msgpack/writer.hpp>

#include "datagram/audio_writer.hpp"
#include "datagram/out.hpp"

namespace ruvo_common::datagram {

namespace {

using detail::Result;

// The kind is written as one raw byte, and DatagramHeader::deserialize reads it back as a positive
// fixint, so only kinds below 0x80 can be read back.
template <class Out>
[[nodiscard, gnu::always_inline]] inline Result write_kind(Kind kind, Out& out) {
  const std::uint8_t byte = static_cast<std::uint8_t>(kind);
  return out.raw(std::span(&byte, 1));
}

// Each put_* returns false when the value does not fit, and written then stops every later write,
// so the first failure becomes value_write.
template <class Out>
[[nodiscard, gnu::always_inline]] inline Result write_media(const MediaHeader& m, Out& out) {
  // Every field is a MessagePack value: the first that does not fit is ValueWrite.
  bool written = out.put_uint(m.peer_id.value) && out.put_array_header(m.positions.size());
  for (std::size_t k = 0; written && k < m.positions.size(); ++k) {
    const auto& p = m.positions[k];
    // Trailing zero elements are left out: [channel, x, y, z] down to [].
    std::size_t n = 0;
    if (p.z.bits != 0) {
      n = 4;
    } else if (p.y.bits != 0) {
      n = 3;
    } else if (p.x.bits != 0) {
      n = 2;
    } else if (p.channel.value() != 0) {
      n = 1;
    }
    written = out.put_array_header(n);
    // Only the first n of these are written.
    const std::int64_t elements[] = {p.channel.value(), p.x.bits, p.y.bits, p.z.bits};
    for (std::size_t i = 0; written && i < n; ++i) written = out.put_int(elements[i]);
  }
  if (!written) return std::unexpected(errors::value_write());
  return {};
}

template <class Out>
[[nodiscard, gnu::always_inline]] inline Result write_socket(const SocketHeader& s, Out& out) {
  RUVO_TRY(out.value(msgpack::encode_uint(s.address.value)));
  RUVO_TRY(out.value(msgpack::encode_int(s.priority)));
  return out.value(msgpack::encode_int(s.label));
}

// A socket payload is written with no length, so it must be the last thing in the datagram. Other
// kinds cannot be written and end as unsupported.
template <class Out>
[[nodiscard, gnu::always_inline]] inline Result write_datagram(const Datagram& d, Out& out) {
  switch (d.kind) {
    case Kind::Media:
      RUVO_TRY(write_kind(Kind::Media, out));
      return write_media(d.media, out);
    case Kind::Audio:
      RUVO_TRY(write_kind(Kind::Audio, out));
      RUVO_TRY(write_media(d.media, out));
      return audio::detail::write_content(d.audio, out);
    case Kind::Socket:
      RUVO_TRY(write_kind(Kind::Socket, out));
      RUVO_TRY(write_socket(d.socket, out));
      return out.raw(d.payload.span());
    case Kind::Other:
      break;
  }
  return std::unexpected(errors::unsupported());
}

// Accepts any MessagePack integer that fits a signed 64-bit value. Negative values are taken as
// their signed bits, and positive values above INT64_MAX are out of range.
[[nodiscard]] std::expected<std::int64_t, DeserializationError> read_num(msgpack::Reader& r) {
  auto i = r.read_int();
  if (!i) return std::unexpected(errors::num_value_read(i.error()));
  if (i->negative) return i->as_i64_bits();
  if (i->bits > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(errors::num_value_read(msgpack::errors::out_of_range()));
  }
  return static_cast<std::int64_t>(i->bits);
}

[[nodiscard]] std::expected<std::int32_t, DeserializationError> read_i32(msgpack::Reader& r) {
  auto v = r.read_int_as<std::int32_t>();
  if (!v) return std::unexpected(errors::num_value_read(v.error()));
  return *v;
}

}  // namespace

std::expected<void, SerializationError> MediaHeader::serialize(std::span<std::uint8_t>& out) const {
  detail::SliceOut o(out);
  return write_media(*this, o);
}

std::expected<void, SerializationError> MediaHeader::serialize(
    std::vector<std::uint8_t>& out) const {
  detail::VecOut o(out);
  return write_media(*this, o);
}

// True only when the bytes decode as one media header with nothing left over and re-encoding that
// header gives exactly the same bytes. Any other encoding of the same values, such as trailing
// zero elements written out, fails.
bool MediaHeader::is_smallest_form(std::span<const std::uint8_t> bytes) {
  msgpack::Reader reader(bytes);
  auto header = deserialize(reader);
  if (!header || reader.position() != bytes.size()) return false;
  // The largest header: a peer id and 12 positions of 4 elements, each in 5 bytes at most.
  std::array<std::uint8_t, 5 + 1 + PositionList::kCapacity*(1 + 4 * 5)> again;
  std::span<std::uint8_t> left(again);
  if (!header->serialize(left)) return false;
  // serialize shrinks left by what it writes, so the difference in sizes is the encoded length. A
  // header too large for the buffer has already returned false above.
  return std::ranges::equal(std::span(again).first(again.size() - left.size()), bytes);
}

std::expected<MediaHeader, DeserializationError> MediaHeader::deserialize(msgpack::Reader& r) {
  MediaHeader m;
  auto peer = r.read_int_as<std::uint32_t>();
  if (!peer) return std::unexpected(errors::num_value_read(peer.error()));
  m.peer_id = api::PeerId(*peer);
  auto count = r.read_array_header();
  if (!count) return std::unexpected(errors::value_read(count.error()));
  // The position count is checked against PositionList::kCapacity before any position is read.
  if (*count > PositionList::kCapacity)
    return std::unexpected(errors::invalid("too many channels"));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto n = r.read_array_header();
    if (!n) return std::unexpected(errors::value_read(n.error()));
    // Up to 4 elements, read as channel, x, y, z. Missing elements keep the values of a fresh
    // Position, so [3, -1] gives channel 3 and x -1.
    if (*n > 4) return std::unexpected(errors::invalid("only 3d position supported"));
    position::Position p;
    if (*n >= 1) {
      auto c = r.read_int_as<std::uint8_t>();
      if (!c) return std::unexpected(errors::num_value_read(c.error()));
      // A channel number that from_number does not accept fails the whole header.
      auto channel = channel::Channel::from_number(*c);
      if (!channel) return std::unexpected(errors::invalid_channel());
      p.channel = *channel;
    }
    position::FixedCoord* coords[] = {&p.x, &p.y, &p.z};
    for (std::uint32_t k = 1; k < *n; ++k) {
      auto v = read_i32(r);
      if (!v) return std::unexpected(v.error());
      coords[k - 1]->bits = *v;
    }
    m.positions.push_back(p);
  }
  return m;
}

std::expected<void, SerializationError> SocketHeader::serialize(
    std::span<std::uint8_t>& out) const {
  detail::SliceOut o(out);
  return write_socket(*this, o);
}

std::expected<void, SerializationError> SocketHeader::serialize(
    std::vector<std::uint8_t>& out) const {
  detail::VecOut o(out);
  return write_socket(*this, o);
}

std::expected<SocketHeader, DeserializationError> SocketHeader::deserialize(msgpack::Reader& r) {
  SocketHeader s;
  auto address = read_num(r);
  if (!address) return std::unexpected(address.error());
  // The address must lie from 0 to 2^53 - 1; negative and larger values are refused as out of
  // range.
  if (*address < 0 || *address >= (std::int64_t{1} << 53)) {
    return std::unexpected(errors::num_value_read(msgpack::errors::out_of_range()));
  }
  s.address = api::SocketAddress(static_cast<std::uint64_t>(*address));
  auto priority = read_i32(r);
  if (!priority) return std::unexpected(priority.error());
  s.priority = *priority;
  auto label = read_i32(r);
  if (!label) return std::unexpected(label.error());
  s.label = *label;
  return s;
}

namespace {

template <class Out>
[[nodiscard, gnu::always_inline]] inline Result write_header(const DatagramHeader& h, Out& o) {
  // Media and audio share the same header. The audio content belongs to the body and is not
  // written here.
  switch (h.kind) {
    case Kind::Media:
    case Kind::Audio:
      RUVO_TRY(write_kind(h.kind, o));
      return write_media(h.media, o);
    case Kind::Socket:
      RUVO_TRY(write_kind(h.kind, o));
      return write_socket(h.socket, o);
    case Kind::Other:
      break;
  }
  return std::unexpected(errors::unsupported());
}

}  // namespace

std::expected<void, SerializationError> DatagramHeader::serialize(
    std::span<std::uint8_t>& out) const {
  detail::SliceOut o(out);
  return write_header(*this, o);
}

std::expected<void, SerializationError> DatagramHeader::serialize(
    std::vector<std::uint8_t>& out) const {
  detail::VecOut o(out);
  return write_header(*this, o);
}

std::expected<DatagramHeader, DeserializationError> DatagramHeader::deserialize(
    msgpack::Reader& r) {
  auto m = r.peek_marker();
  if (!m) return std::unexpected(errors::value_read(m.error()));
  // Only a positive fixint (0 to 127) is a valid kind byte. Since the marker is the whole value,
  // the byte is skipped by moving the position directly.
  if (*m >= 0x80) return std::unexpected(errors::value_read(msgpack::errors::type_mismatch()));
  r.set_position(r.position() + 1);
  switch (*m) {
    case 0:
    case 1: {
      auto media = MediaHeader::deserialize(r);
      if (!media) return std::unexpected(media.error());
      // Byte 0 gives a media header and byte 1 the same header marked as audio. The audio content
      // is read later by Datagram::deserialize.
      return *m == 0 ? make_media(std::move(*media)) : make_audio(std::move(*media));
    }
    case 2: {
      auto socket = SocketHeader::deserialize(r);
      if (!socket) return std::unexpected(socket.error());
      return make_socket(*socket);
    }
    // Any other kind byte becomes Other. Its media header is kept when it reads, and a failure to
    // read it is not an error.
    default: {
      auto media = MediaHeader::deserialize(r);
      if (!media) return make_other(std::nullopt);
      return make_other(std::move(*media));
    }
  }
}

Datagram Datagram::make_media(MediaHeader m) {
  Datagram d;
  d.kind = Kind::Media;
  d.media = std::move(m);
  return d;
}

Datagram Datagram::make_audio(MediaHeader m, audio::AudioContent a) {
  Datagram d;
  d.kind = Kind::Audio;
  d.media = std::move(m);
  d.audio = std::move(a);
  return d;
}

Datagram Datagram::make_socket(SocketHeader s, Bytes payload) {
  Datagram d;
  d.kind = Kind::Socket;
  // A socket datagram has no media header, so has_media is cleared.
  d.has_media = false;
  d.socket = s;
  d.payload = std::move(payload);
  return d;
}

DatagramHeader Datagram::header() const { return {kind, media, has_media, socket}; }

std::expected<void, SerializationError> Datagram::serialize(std::span<std::uint8_t>& out) const {
  detail::SliceOut o(out);
  return write_datagram(*this, o);
}

std::expected<void, SerializationError> Datagram::serialize(std::vector<std::uint8_t>& out) const {
  detail::VecOut o(out);
  return write_datagram(*this, o);
}

std::expected<Datagram, DeserializationError> Datagram::deserialize(DatagramHeader header,
                                                                    msgpack::Reader& r) {
  Datagram d;
  d.kind = header.kind;
  d.media = std::move(header.media);
  d.has_media = header.has_media;
  d.socket = header.socket;
  // Media has no body and Audio reads its content map; both then fall through to the end-of-data
  // check below.
  switch (header.kind) {
    case Kind::Media:
      break;
    case Kind::Audio: {
      auto a = audio::AudioContent::deserialize(r);
      if (!a) return std::unexpected(a.error());
      d.audio = std::move(*a);
      break;
    }
    case Kind::Socket: {
      // With backing Bytes, the payload is a slice of them from the current position to the end;
      // otherwise the rest is copied. The reader is then moved to the end, and no trailing check
      // applies.
      d.payload = r.backing().empty() ? Bytes::copy_from(r.rest())
                                      : r.backing().slice(r.position(), r.data().size());
      r.set_position(r.data().size());
      return d;
    }
    case Kind::Other:
      // Other returns with the rest of the data unread.
      return d;
  }
  if (!r.at_end()) return std::unexpected(errors::invalid("trailing bytes"));
  return d;
}

// Header and body come from the same reader, so the body starts right after the header.
std::expected<Datagram, DeserializationError> Datagram::parse(const Bytes& bytes) {
  msgpack::Reader r(bytes);
  auto header = DatagramHeader::deserialize(r);
  if (!header) return std::unexpected(header.error());
  return deserialize(std::move(*header), r);
}

}  // namespace ruvo_common::datagram
