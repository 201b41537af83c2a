// The audio content writer for either destination (datagram/out.hpp).
#pragma once

#include <ruvo_common/datagram/audio.hpp>
#include <ruvo_common/msgpack/writer.hpp>

#include "datagram/out.hpp"

namespace ruvo_common::datagram::audio::detail {

// Writes the map in the order from get_sections, with each key being the numeric value of its
// Section. RUVO_TRY stops at the first write that fails and returns its error.
template <class Out>
datagram::detail::Result write_content(const AudioContent& a, Out& out) {
  const auto sections = a.get_sections();
  RUVO_TRY(out.value(msgpack::encode_map_header(sections.count)));
  for (AudioContent::Section s : sections.span()) {
    RUVO_TRY(out.value(msgpack::encode_uint(static_cast<std::uint8_t>(s))));
    switch (s) {
      case AudioContent::Section::SequenceNumber:
        RUVO_TRY(out.value(msgpack::encode_u32_fixed(a.sequence_number)));
        break;
      case AudioContent::Section::Timestamp:
        RUVO_TRY(out.value(msgpack::encode_u32_fixed(a.timestamp)));
        break;
      case AudioContent::Section::EndOfSpurt: {
        msgpack::Encoded t;
        // This section exists only when the flag is set, so its value is always the single
        // MessagePack byte for true.
        t.bytes[0] = 0xC3;
        t.size = 1;
        RUVO_TRY(out.value(t));
        break;
      }
      case AudioContent::Section::Payload:
        // The bin header carries the length, and the payload bytes follow unencoded.
        RUVO_TRY(out.value(msgpack::encode_bin_header(a.payload.size())));
        RUVO_TRY(out.raw(a.payload.span()));
        break;
    }
  }
  return {};
}

}  // namespace ruvo_common::datagram::audio::detail
