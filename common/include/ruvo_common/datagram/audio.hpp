// AudioContent: the content of an audio datagram, a MessagePack map with small integer keys.
//
//   key 1  sequence_number  uint32 always as CE + 4 bytes
//   key 2  timestamp        uint32 always as CE + 4 bytes (90 kHz ticks, +1800 per 20 ms)
//   key 3  is_end_of_spurt  true (C3), written only when set
//   key 4  payload          bin8/16/32, the Opus packet
//
// The map is fixmap 3, or 4 with key 3; entries in key order. ssrc_id (the stream id) is
// never written nor read: it is 0 after reading. Readers skip unknown keys (the encrypted
// form's key 6 passes this way), accept the numbers in any integer form, and keep the later
// value of a repeated key. The payload read is a slice of the received bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <ruvo_common/bytes.hpp>
#include <ruvo_common/datagram/error.hpp>
#include <ruvo_common/msgpack/reader.hpp>
#include <span>
#include <vector>

namespace ruvo_common::datagram::audio {

struct AudioContent {
  Bytes payload;
  std::uint32_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc_id = 0;
  bool is_end_of_spurt = false;

  enum class Section : std::uint8_t {
    SequenceNumber = 1,
    Timestamp = 2,
    EndOfSpurt = 3,
    Payload = 4,
  };
  struct Sections {
    std::array<Section, 4> items{};
    std::size_t count = 0;
    std::span<const Section> span() const { return {items.data(), count}; }
  };
  // The sections to write, in order: sequence number, timestamp, the flag (only when set),
  // payload.
  Sections get_sections() const;

  // Into the front of `out`, which then holds what is left; into a growable buffer.
  [[nodiscard]] std::expected<void, SerializationError> serialize(
      std::span<std::uint8_t>& out) const;
  [[nodiscard]] std::expected<void, SerializationError> serialize(
      std::vector<std::uint8_t>& out) const;

  // Reads the map at the reader's position. Payload slices need a reader over Bytes.
  [[nodiscard]] static std::expected<AudioContent, DeserializationError> deserialize(
      msgpack::Reader& r);

  friend bool operator==(const AudioContent&, const AudioContent&) = default;
};

}  // namespace ruvo_common::datagram::audio
