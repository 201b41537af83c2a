// The datagram format of voice and unreliable socket messages. On the wire a QUIC datagram is
// [session prefix][kind byte][header][content]; the types here start at the kind byte (the
// prefix, a QUIC variable-length integer, is written and split off in framing.hpp).
//
//   kind 0  Media   media header only (a position update)
//   kind 1  Audio   media header + audio content (audio.hpp)
//   kind 2  Socket  socket header + payload (every remaining byte, possibly none)
//   3..127  Other   read past: its media header is kept when one parses
//
// MediaHeader: the sender's peer id (unsigned, smallest form), then an array of at most 12
// positions, each an array [channel, x, y, z] of signed integers (raw FixedCoord values) with
// trailing zeros left out ([] is channel 0 at the origin).
// SocketHeader: address, priority, label as integers in the smallest form.
//
// Writing an audio datagram of sender 0, channel 1 at the origin, sequence 5, timestamp 1800
// and payload AA BB gives 01 00 91 91 01 83 01 CE 00 00 00 05 02 CE 00 00 07 08 04 C4 02 AA BB.
//
// Reading never allocates: positions live in a fixed list of 12, and the audio and socket
// payloads are slices of the received bytes. Writing into a slice never allocates either.
// Everything here is stateless and thread-safe.
//
//   auto d = datagram::Datagram::parse(received_without_prefix);   // header + content
//   if (d && d->kind == datagram::Kind::Audio) use(d->media.peer_id, d->audio.payload);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/datagram/audio.hpp>
#include <ruvo_common/datagram/error.hpp>
#include <ruvo_common/ids.hpp>
#include <ruvo_common/msgpack/reader.hpp>
#include <ruvo_common/position.hpp>
#include <ruvo_common/socket_address.hpp>
#include <span>
#include <vector>

namespace ruvo_common::datagram {

// A fixed-capacity list of positions, one per channel the sender speaks on.
class PositionList {
 public:
  static constexpr std::size_t kCapacity = 12;

  PositionList() = default;
  PositionList(std::initializer_list<position::Position> items) {
    for (const auto& p : items) push_back(p);
  }

  // False (and nothing added) when the list is full.
  bool push_back(const position::Position& p) {
    if (size_ == kCapacity) return false;
    items_[size_++] = p;
    return true;
  }
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const position::Position& operator[](std::size_t i) const { return items_[i]; }
  const position::Position* begin() const { return items_.data(); }
  const position::Position* end() const { return items_.data() + size_; }
  std::span<const position::Position> span() const { return {items_.data(), size_}; }

  friend bool operator==(const PositionList& a, const PositionList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<position::Position, kCapacity> items_{};
  std::size_t size_ = 0;
};

struct MediaHeader {
  api::PeerId peer_id;
  PositionList positions;

  [[nodiscard]] std::expected<void, SerializationError> serialize(
      std::span<std::uint8_t>& out) const;
  [[nodiscard]] std::expected<void, SerializationError> serialize(
      std::vector<std::uint8_t>& out) const;
  // Whether the bytes of a media header that reads (deserialize) are exactly what serialize
  // writes for it, and nothing more: every integer in its smallest form (non-negative values
  // in the unsigned forms), array headers as fixarrays, trailing zero elements of a position
  // left out. Reads them and writes them again on the stack, without an allocation.
  [[nodiscard]] static bool is_smallest_form(std::span<const std::uint8_t> bytes);
  // Peer id in any integer form of 0..2^32-1; more than 12 positions: Invalid "too many
  // channels" (before any is read); a position of more than 4 elements: Invalid "only 3d
  // position supported"; channel 64-255: InvalidChannel; negative or 256+: out of range.
  [[nodiscard]] static std::expected<MediaHeader, DeserializationError> deserialize(
      msgpack::Reader& r);

  friend bool operator==(const MediaHeader&, const MediaHeader&) = default;
};

struct SocketHeader {
  api::SocketAddress address;
  std::int32_t priority = 0;
  std::int32_t label = 0;

  // Priority and label of 0 or more go out as unsigned integers; negative ones are written in
  // the smallest signed form, which every reader here accepts.
  [[nodiscard]] std::expected<void, SerializationError> serialize(
      std::span<std::uint8_t>& out) const;
  [[nodiscard]] std::expected<void, SerializationError> serialize(
      std::vector<std::uint8_t>& out) const;
  // Address: any non-negative integer form below 2^53; priority and label: any integer form
  // in the signed 32-bit range.
  [[nodiscard]] static std::expected<SocketHeader, DeserializationError> deserialize(
      msgpack::Reader& r);

  friend bool operator==(const SocketHeader&, const SocketHeader&) = default;
};

enum class Kind : std::uint8_t { Media = 0, Audio = 1, Socket = 2, Other = 3 };

// The kind byte with its header, without content. Fields beyond `kind` hold what the kind
// has: `media` for Media, Audio and Other (when has_media), `socket` for Socket.
struct DatagramHeader {
  Kind kind = Kind::Media;
  MediaHeader media;
  bool has_media = true;  // false only for an Other whose media header did not parse
  SocketHeader socket;

  static DatagramHeader make_media(MediaHeader m) { return {Kind::Media, std::move(m), true, {}}; }
  static DatagramHeader make_audio(MediaHeader m) { return {Kind::Audio, std::move(m), true, {}}; }
  static DatagramHeader make_socket(SocketHeader s) { return {Kind::Socket, {}, false, s}; }
  static DatagramHeader make_other(std::optional<MediaHeader> m) {
    return {Kind::Other, m.value_or(MediaHeader{}), m.has_value(), {}};
  }

  // The media header of Media, Audio, and Other when present; nullptr otherwise.
  const MediaHeader* media_header() const {
    return (kind == Kind::Socket || !has_media) ? nullptr : &media;
  }

  // Kind byte and header only (no content, no socket payload). Other fails with IO
  // "unsupported". The binding uses this to rewrite the sender of an outgoing voice datagram,
  // then appends the content it was given. The slice form consumes `out` from its front; a
  // shortfall fails as the other slice writers do.
  [[nodiscard]] std::expected<void, SerializationError> serialize(
      std::span<std::uint8_t>& out) const;
  [[nodiscard]] std::expected<void, SerializationError> serialize(
      std::vector<std::uint8_t>& out) const;

  // Reads the kind byte and header, leaving the reader on the content. No byte: ValueRead
  // "failed to read MessagePack marker"; a byte of 0x80 or more: ValueRead "the type decoded
  // isn't match with the expected one". Kinds 3-127 try a media header and keep it only when
  // it parses (the reader then stands wherever the attempt stopped).
  [[nodiscard]] static std::expected<DatagramHeader, DeserializationError> deserialize(
      msgpack::Reader& r);
};

// A whole datagram without prefix. `payload` is the socket payload (Socket only).
struct Datagram {
  Kind kind = Kind::Media;
  MediaHeader media;
  bool has_media = true;
  audio::AudioContent audio;  // Audio only
  SocketHeader socket;        // Socket only
  Bytes payload;              // Socket only

  static Datagram make_media(MediaHeader m);
  static Datagram make_audio(MediaHeader m, audio::AudioContent a);
  static Datagram make_socket(SocketHeader s, Bytes payload);

  const MediaHeader* media_header() const {
    return (kind == Kind::Socket || !has_media) ? nullptr : &media;
  }
  DatagramHeader header() const;

  // Kind byte, header and content of a Media, Audio or Socket datagram (Other: IO
  // "unsupported"). Into a slice: the slice is consumed from its front, so what it has left
  // tells the written length; a kind byte or payload that does not fit is IO "failed to
  // write whole buffer", a MessagePack value that does not fit is ValueWrite; bytes written
  // before the failure stay. Into a growable buffer: appended, never runs out of space.
  [[nodiscard]] std::expected<void, SerializationError> serialize(
      std::span<std::uint8_t>& out) const;
  [[nodiscard]] std::expected<void, SerializationError> serialize(
      std::vector<std::uint8_t>& out) const;

  // Reads the content behind `header`: Media and Audio must end there ("trailing bytes");
  // Socket takes every remaining byte as payload; Other ignores the rest.
  [[nodiscard]] static std::expected<Datagram, DeserializationError> deserialize(
      DatagramHeader header, msgpack::Reader& r);
  // Header and content of `bytes` (starting at the kind byte).
  [[nodiscard]] static std::expected<Datagram, DeserializationError> parse(const Bytes& bytes);
};

}  // namespace ruvo_common::datagram
