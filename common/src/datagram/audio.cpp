/*
 * Writes and reads the content of an audio datagram as a MessagePack map with small integer keys.
 * get_sections lists which sections will be written and in what order. Both serialize overloads
 * hand the work to the shared writer, for a fixed slice or a growing vector. deserialize reads
 * keys 1 to 4 in any order and skips unknown keys.
 */
#include <ruvo_common/datagram/audio.hpp>
#include <ruvo_common/msgpack/skip.hpp>
#include <ruvo_common/msgpack/writer.hpp>

#include "datagram/audio_writer.hpp"
#include "datagram/out.hpp"

namespace ruvo_common::datagram::audio {

namespace {

// Integers that do not fit an unsigned 32-bit value are refused as a number error.
[[nodiscard]] std::expected<std::uint32_t, DeserializationError> read_u32(msgpack::Reader& r) {
  auto v = r.read_int_as<std::uint32_t>();
  if (!v) return std::unexpected(errors::num_value_read(v.error()));
  return *v;
}

}  // namespace

AudioContent::Sections AudioContent::get_sections() const {
  Sections s;
  // Sequence number, timestamp and payload are always present, and end-of-spurt only when the flag
  // is set, so count is 3 or 4.
  s.items[s.count++] = Section::SequenceNumber;
  s.items[s.count++] = Section::Timestamp;
  if (is_end_of_spurt) s.items[s.count++] = Section::EndOfSpurt;
  s.items[s.count++] = Section::Payload;
  return s;
}

std::expected<void, SerializationError> AudioContent::serialize(
    std::span<std::uint8_t>& out) const {
  datagram::detail::SliceOut o(out);
  return detail::write_content(*this, o);
}

std::expected<void, SerializationError> AudioContent::serialize(
    std::vector<std::uint8_t>& out) const {
  datagram::detail::VecOut o(out);
  return detail::write_content(*this, o);
}

std::expected<AudioContent, DeserializationError> AudioContent::deserialize(msgpack::Reader& r) {
  auto n = r.read_map_header();
  if (!n) return std::unexpected(errors::value_read(n.error()));
  AudioContent a;
  // Keys missing from the map keep the values of a default AudioContent, and a repeated key
  // overwrites the earlier value.
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto m = r.peek_marker();
    if (!m) return std::unexpected(errors::value_read(m.error()));
    // Keys are positive fixints only; longer integer forms are refused.
    if (*m > 0x7F) return std::unexpected(errors::value_read(msgpack::errors::type_mismatch()));
    // The marker check guarantees a fixint from 0 to 127, so this read cannot fail or overflow a
    // byte.
    const std::uint8_t key = *r.read_int_as<std::uint8_t>();
    switch (key) {
      case 1: {
        auto v = read_u32(r);
        if (!v) return std::unexpected(v.error());
        a.sequence_number = *v;
        break;
      }
      case 2: {
        auto v = read_u32(r);
        if (!v) return std::unexpected(v.error());
        a.timestamp = *v;
        break;
      }
      case 3: {
        auto v = r.read_bool();
        if (!v) return std::unexpected(errors::value_read(v.error()));
        a.is_end_of_spurt = *v;
        break;
      }
      case 4: {
        auto v = r.read_bin_bytes();
        if (!v) return std::unexpected(errors::value_read(v.error()));
        a.payload = std::move(*v);
        break;
      }
      default: {
        // An unknown key's value is skipped so later keys still line up. The new position is
        // checked against the data size before the reader is moved there.
        std::size_t pos = r.position();
        auto s = msgpack::skip_object(r.data(), pos);
        if (!s) return std::unexpected(errors::num_value_read(s.error().to_read_error()));
        if (pos > r.data().size()) {
          return std::unexpected(errors::num_value_read(msgpack::errors::data_read()));
        }
        r.set_position(pos);
        break;
      }
    }
  }
  return a;
}

}  // namespace ruvo_common::datagram::audio
